/*
 * Joins fixed names onto base folders that foundation::paths supplies. Only the socket path can be
 * overridden, and the override comes from the map passed in, so a caller can hand over
 * processEnvironment() or a map of its own.
 */
#include "stenor/foundation/default_locations.h"

#include "foundation/paths.h"

extern char** environ;

namespace stenor {

namespace paths = foundation::paths;

Environment processEnvironment() {
  Environment environment;
  // The array ends with a null pointer, and environ itself can be null, for instance after
  // clearenv().
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    // Splitting at the first equals sign keeps later ones in the value: "A=b=c" gives "A" and
    // "b=c". For a repeated name, emplace keeps the first entry.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

fs::path defaultAgentSocketURL(const Environment& environment) {
  if (auto it = environment.find("VANTLE_STENOR_SOCKET");
      it != environment.end() && !it->second.empty())
    return it->second;
  return standardAgentSocketDirectory() / "agent.sock";
}

fs::path standardAgentSocketDirectory() {
  return paths::applicationSupportDirectory() / "Vantle" / "Stenor" / "run";
}

fs::path standardStatusDirectory() {
  return paths::applicationSupportDirectory() / "Vantle" / "Stenor" / "status";
}

fs::path standardStoreDB() {
  return paths::applicationSupportDirectory() / "Vantle" / "vantle.sqlite3";
}

fs::path standardLaunchAgentPlist() {
  return paths::launchAgentsDirectory() / (std::string(kLaunchAgentLabel) + ".plist");
}

fs::path standardOutLog() { return paths::logsDirectory() / "Vantle" / "stenor.out.log"; }

fs::path standardErrorLog() { return paths::logsDirectory() / "Vantle" / "stenor.err.log"; }

}  // namespace stenor
