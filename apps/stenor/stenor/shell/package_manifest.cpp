// "package-manifest": what a packaged build consists of and what has to be
// proven outside the program.

#include <unistd.h>

#include <cstdio>

#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/launch_agent.h"

namespace stenor {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

namespace {

// Fixed texts, copied into the manifest in this order; nothing here checks whether a requirement
// is met.
const char* const kBundleRequirements[] = {
    "Electron shell packaged with the native Stenor binary",
    "LaunchAgent plist generated from the bundled agent binary path",
    "Uninstall prep removes the generated LaunchAgent plist after user-session bootout validation",
    "User-session systemctl --user enable validation after install",
    "Code signing for Electron app, helper processes, and native agent",
    "Notarization and stapling before beta distribution",
    "Accessibility and microphone validation on the signed build",
    "Production model-backed ASR validation on the packaged app",
    "Focused insertion validation on the packaged app and signed build",
};

// Adjacent literals without a comma join into one string, so the permission prompt entry spans two
// lines but is a single item. A comma dropped between two other entries would merge them silently
// in the same way.
const char* const kExternalProofRequired[] = {
    "codesign --verify on the packaged app and native agent",
    "spctl assessment on the packaged app",
    "notarytool submission and staple verification",
    "systemctl --user enable and restart/login persistence with Electron closed",
    "systemctl --user disable before plist removal in a real user session",
    "signed-build permission prompt validation for microphone, accessibility, and focused "
    "insertion",
    "browser-editor focused insertion validation on opted-in disposable targets",
    "signed-build production model-backed microphone ASR to focused insertion validation",
};

// The array is taken by reference so that its length is deduced; adding a string to a list needs
// no count changed.
template <size_t N>
JSONValue texts(const char* const (&values)[N]) {
  JSONArray out;
  for (const char* value : values) out.emplace_back(value);
  return out;
}

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  // Folders are ruled out first because access with X_OK also succeeds on a folder that may be
  // searched. A missing path is no folder but fails the access call, so it gives false.
  return !fs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool existsAt(const std::string& path) {
  // With an error code the check does not throw: a path that cannot be examined counts as absent,
  // and so does a link whose target is gone.
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

void printPackageManifest(const PackageManifestArguments& arguments) {
  const std::string binary = fileURLPath(arguments.binary);
  const std::string plist = fileURLPath(arguments.launchAgentPlist);
  const std::string app = fileURLPath(arguments.electronApp);
  // Used twice below: readiness depends on the binary alone. With the binary present but the plist
  // and the app missing, both of those report false while readyForLocalPackagingPrep stays true.
  const bool binaryExists = isExecutableFile(binary);
  const JSONValue manifest = JSONObject{
      {"schemaVersion", 1},
      {"packageName", "Vantle Mac beta bundle"},
      {"nativeAgent", JSONObject{{"binary", binary},
                                 {"binaryExists", binaryExists},
                                 {"launchAgentPlist", plist},
                                 {"launchAgentPlistExists", existsAt(plist)},
                                 {"socket", fileURLPath(arguments.socket)},
                                 {"storeDB", fileURLPath(arguments.storeDB)}}},
      {"electronShell", JSONObject{{"appPath", app}, {"appExists", existsAt(app)}}},
      {"bundleRequirements", texts(kBundleRequirements)},
      {"externalProofRequired", texts(kExternalProofRequired)},
      {"readyForLocalPackagingPrep", binaryExists},
  };
  // Emitted before the manifest is printed, so if the event throws, standard output stays empty.
  emitStatus(
      "package-manifest-prepared",
      "Stenor package manifest prepared; signing and user-session validation remain external",
      arguments.statusDir, newSessionId());
  printText(launchAgentReportText(manifest));
}

}  // namespace stenor
