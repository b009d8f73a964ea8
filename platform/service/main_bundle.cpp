/*
 * Derives the bundle from the executable's path and adds the identifier when Info.plist gives one.
 */
#include "service/main_bundle.h"

#include "foundation/paths.h"
#include "service/property_list.h"

namespace service {

namespace fs = std::filesystem;

MainBundle bundleOfExecutable(const fs::path& executable) {
  MainBundle bundle;
  bundle.executable = executable;
  // Works on the path's text alone: /opt/Vantle.app/bin/stenor gives /opt/Vantle.app.
  bundle.url = executable.parent_path().parent_path();
  try {
    const auto info = readPropertyList(bundle.url / "Contents" / "Info.plist");
    // A value that is not a string leaves the identifier absent.
    if (const auto* value = info.member("CFBundleIdentifier"); value && value->asString())
      bundle.identifier = *value->asString();
  } catch (const std::exception&) {
    // No readable Info.plist: a bundle without an identifier.
  }
  return bundle;
}

MainBundle mainBundle() { return bundleOfExecutable(foundation::paths::executablePath()); }

}  // namespace service
