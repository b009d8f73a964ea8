#pragma once
// Where the system keeps its files on Linux. Each call reads the environment
// anew, so tests may point HOME and XDG_* at a temporary folder.
//
//   Application Support  $XDG_DATA_HOME   (~/.local/share)
//   Logs                 $XDG_STATE_HOME  (~/.local/state)
//   Caches               $XDG_CACHE_HOME  (~/.cache)
//   LaunchAgents         $XDG_CONFIG_HOME/systemd/user
//   private temporary    $XDG_RUNTIME_DIR/vantle, else vantle-<uid> under $TMPDIR or /tmp
//   bundle resources     <prefix>/share/vantle, found from /proc/self/exe

#include <filesystem>
#include <optional>
#include <string>

namespace foundation::paths {

namespace fs = std::filesystem;

// The value of an environment variable, absent when unset or empty.
std::optional<std::string> environment(const char* name);

fs::path homeDirectory();
fs::path applicationSupportDirectory();
fs::path logsDirectory();
fs::path cachesDirectory();
fs::path configDirectory();
fs::path launchAgentsDirectory();
fs::path temporaryDirectory();  // $TMPDIR or /tmp

// The per-user private folder for sockets and small files, created 0700 and
// checked with lstat (owned by us, mode 0700, not a link). Throws
// PlatformError when the folder exists but fails the check.
fs::path privateTemporaryDirectory();

// The per-user private folder for large scratch files (recordings, upload
// bodies): vantle-<uid> under $TMPDIR or /tmp, created and checked the same way.
fs::path privateScratchDirectory();

// The running executable (/proc/self/exe, links resolved), whatever name or
// folder it was started by; empty when the kernel does not say.
fs::path executablePath();

// The folder of the running executable, and the resources folder beside it:
// build/bin/../share/vantle in a build tree, <prefix>/share/vantle installed.
fs::path executableDirectory();
fs::path resourcesDirectory();

// Checks that `folder` is ours, mode 0700 and no link; creates it if missing.
void ensurePrivateDirectory(const fs::path& folder);

}  // namespace foundation::paths
