#pragma once
// The agent's per-user default locations: the contract socket, the status
// directory, the store file, the launch-agent property list and the logs.
// Each call reads the home and XDG folders anew (foundation/paths.h), so
// tests may point them at a temporary home. Safe from any thread as long as
// nothing changes the environment meanwhile.

#include <filesystem>
#include <map>
#include <string>

namespace stenor {

namespace fs = std::filesystem;

// A process environment as a name-to-value map.
using Environment = std::map<std::string, std::string>;

// The environment of the running process.
Environment processEnvironment();

inline constexpr const char* kLaunchAgentLabel = "io.quorb.vantle.stenor";

// VANTLE_STENOR_SOCKET taken as a file path when set and not empty, else
// "agent.sock" in the standard socket folder.
fs::path defaultAgentSocketURL(const Environment& environment);

fs::path standardAgentSocketDirectory();  // <data>/Vantle/Stenor/run

fs::path standardStatusDirectory();   // <data>/Vantle/Stenor/status
fs::path standardStoreDB();           // <data>/Vantle/vantle.sqlite3
fs::path standardLaunchAgentPlist();  // <launch agents>/io.quorb.vantle.stenor.plist
fs::path standardOutLog();            // <logs>/Vantle/stenor.out.log
fs::path standardErrorLog();          // <logs>/Vantle/stenor.err.log

}  // namespace stenor
