#pragma once
// The agent's self-restart: record why the run ends, tell the status
// channel, then let the service manager restart the agent (exit 75) or
// start a successor that waits for this process's single-instance lock.
// Main thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stenor/dictation/hotkey_health.h"

namespace stenor {

namespace fs = std::filesystem;

inline constexpr int kServiceManagerRestartStatus = 75;

// The process to start in this one's place.
struct SuccessorLaunch {
  fs::path executable;
  std::vector<std::string> arguments;  // without the program name
  std::map<std::string, std::string> environment;

  friend bool operator==(const SuccessorLaunch&, const SuccessorLaunch&) = default;
};

// None when the service manager started the agent (XPC_SERVICE_NAME is
// "io.quorb.vantle.stenor") and restarts it itself; otherwise `executable`
// with `commandLine` minus its first element and `environment` plus
// VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS=15.
std::optional<SuccessorLaunch> successorLaunch(const std::map<std::string, std::string>& environment,
                                               const fs::path& executable,
                                               const std::vector<std::string>& commandLine);

// This process's own command line, from /proc/self/cmdline (empty on failure).
std::vector<std::string> currentCommandLine();

// Records "restart: <reason>" on `monitor`, emits "agent-restart", starts the
// successor (or leaves that to the service manager) and exits: 75 under the
// service manager, else 0 whether or not the launch succeeded.
[[noreturn]] void relaunchVantleAgent(const std::string& reason, const std::map<std::string, std::string>& environment,
                                      HotkeyHealthMonitor& monitor = HotkeyHealthMonitor::shared());

}  // namespace stenor
