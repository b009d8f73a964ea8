#pragma once
// Launch at login, and where the agent runs from.
//
// The agent ships inside the desktop application folder (identifier
// "io.quorb.vantle.desktop", extension ".app"); launch at login is that
// folder's agent definition registered with service::AgentService. A
// per-user "io.quorb.vantle.stenor.plist" in the launch-agents folder, with
// the unit "io.quorb.vantle.stenor.service" beside it, is the legacy
// install; register and unregister unload and delete them first.
//
// Run on the main thread; systemctl runs to its end on it, found through
// the tool table.

#include <filesystem>
#include <optional>
#include <string>

#include "stenor/dictation/desktop_app_activation.h"  // kDesktopBundleIdentifier
#include "stenor/foundation/command_line.h"
#include "stenor/shell/reports.h"

namespace stenor {

inline constexpr const char* kLoginItemPlistName = "io.quorb.vantle.stenor.plist";

// A per-user folder below `home`: the XDG variable `name` when it holds an
// absolute path, else `fallback` under `home` (foundation/paths.h's rule,
// for a given home folder).
fs::path userFolder(const fs::path& home, const char* name, const char* fallback);

// <config>/systemd/user/io.quorb.vantle.stenor.plist for `home`.
fs::path legacyLaunchAgentPath(const fs::path& home);

// Unloads the legacy agent: "systemctl --user disable --now <label>.service"
// (what a launchctl bootout does there); true when the service is now
// stopped and disabled or its unit was never there.
bool launchctlBootout(const std::string& label);

// The installed desktop application folder the agent runs from, if it does.
std::optional<fs::path> installedVantleApp();

// The path of the running executable, links resolved.
std::string currentExecutablePath();

// The main bundle's path (the folder reported as "bundlePath").
std::string mainBundlePath();

// Unloads the legacy agent and deletes its file, and the unit beside it, when
// the file is there. With
// `throwOnDeleteFailure` false a failed deletion is swallowed and reported as
// not removed; otherwise it throws PlatformError.
LegacyLaunchAgentResult removeLegacyLaunchAgent(const fs::path& home, bool throwOnDeleteFailure);

// The command word of an action.
std::string loginItemWord(LoginItemAction action);

}  // namespace stenor
