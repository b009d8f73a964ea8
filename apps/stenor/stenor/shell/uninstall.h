#pragma once
// Taking the product off a machine: "remove-data" stops the running agent
// services and deletes the eleven per-user data locations; "uninstall" also
// turns off launch at login, resets the desktop application's privacy
// grants and moves the installed application to the trash. Neither throws:
// every failure is a text in the report's "failures".
//
// The locations keep their names below the XDG folders that stand for
// ~/Library's (foundation/paths.h):
//   Application Support, HTTPStorages, WebKit, Saved Application State
//                                        → $XDG_DATA_HOME (~/.local/share)
//   Logs                                 → $XDG_STATE_HOME (~/.local/state)
//   Caches                               → $XDG_CACHE_HOME (~/.cache)
//   Preferences                          → $XDG_CONFIG_HOME/Preferences
// Deletion never follows a link below those XDG folders (which are followed
// as the user's settings name them): a link at a location is removed
// itself; a location behind a linked folder (HTTPStorages pointing
// elsewhere) is left alone and reported as a failure; folders are emptied
// through descriptors opened without following links. So nothing outside
// these locations is touched.
//
// Run on the main thread; the tools (defaults, tccutil, systemctl) run one
// at a time, found through the tool table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stenor/foundation/command_line.h"
#include "stenor/shell/reports.h"

namespace stenor {

// The eleven locations for the user whose home folder is `home`, in order.
std::vector<fs::path> vantleDataLocations(const fs::path& home);

// Deletes (or on a dry run only inspects) every location; "stoppedAgents" is
// left empty. `deletePreferences` is called with the domain of each
// preference file before it is deleted.
RemoveDataReport removeVantleData(const fs::path& home, bool dryRun,
                                  const std::function<void(const std::string&)>& deletePreferences);

// Sends SIGTERM to every agent service of this user running `executable`
// (a process "serve" whose /proc/<pid>/exe, or first word, is `executable`,
// however it was started), this process excepted, and waits up to two
// seconds for them to end. Returns the signalled ids in ascending order.
std::vector<std::int32_t> stopRunningAgents(const std::string& executable);

// The data report, and the login-item report when the login item was
// unregistered.
std::pair<RemoveDataReport, std::optional<LoginItemReport>> removeData(
    const RemoveDataArguments& arguments, const fs::path& home);

}  // namespace stenor
