#include "stenor/service/agent_display.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "foundation/error.h"
#include "foundation/tool_table.h"
#include "input/x11_display_handle.h"
#include "posix/child_process.h"
#include "stenor/foundation/agent_log.h"
#include "stenor/foundation/status_events.h"

namespace stenor {
namespace {

constexpr std::string_view kAssignment = "DISPLAY=";
constexpr std::size_t kLongestName = 255;
// Asking the service manager starts a process, and the loop looks once a
// second: the manager is asked on every fifth look, and the name it last
// gave is tried on the looks between.
constexpr int kLooksPerManagerAsk = 5;

// ":0", "host:1.0", "/tmp/launch-x/org.xquartz:0": nothing a shell or Xlib
// would read as more than a name.
bool plainDisplayName(std::string_view name) {
  if (name.empty() || name.size() > kLongestName || name.find(':') == std::string_view::npos) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == ':' || c == '/' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> environmentDisplay() {
  const char* value = std::getenv("DISPLAY");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> managerDisplay() {
  try {
    posix::SpawnOptions options;
    options.input = posix::Stdio::null();
    const auto run = posix::runCaptured(foundation::toolPath("systemctl"), {"--user", "show-environment"}, options);
    if (run.status != 0) return std::nullopt;
    return displayFromManagerEnvironment(run.output);
  } catch (const foundation::Error&) {
    return std::nullopt;  // no systemctl: no manager to ask
  }
}

}  // namespace

std::optional<std::string> displayFromManagerEnvironment(const std::string& output) {
  std::string_view rest(output);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kAssignment)) continue;
    const std::string_view value = line.substr(kAssignment.size());
    return plainDisplayName(value) ? std::optional<std::string>(value) : std::nullopt;
  }
  return std::nullopt;
}

AgentDisplay::AgentDisplay(std::optional<std::filesystem::path> statusDir) : statusDir_(std::move(statusDir)) {}

std::optional<std::string> AgentDisplay::look() {
  name_ = environmentDisplay();
  bool fromManager = false;
  if (!name_ || fromManagerBefore_) {
    if (looksSinceManagerAsk_ == 0) managerName_ = managerDisplay();
    looksSinceManagerAsk_ = (looksSinceManagerAsk_ + 1) % kLooksPerManagerAsk;
    if (managerName_) {
      name_ = managerName_;
      fromManager = true;
    }
  }
  if (!name_) return std::nullopt;
  if (!input::openDisplayIfAvailable(name_->c_str())) return std::nullopt;
  if (fromManager) {
    ::setenv("DISPLAY", name_->c_str(), 1);
    fromManagerBefore_ = true;
  }
  return name_;
}

std::string AgentDisplay::describe() const {
  return name_ ? "The X display \"" + *name_ + "\"" : "The X display";
}

void AgentDisplay::reportUnavailable() {
  if (absent_) return;
  absent_ = true;
  if (!name_) {
    report("display-unavailable",
           "No X display to reach: DISPLAY is set neither here nor in the user service manager's environment. "
           "The hot key, the Escape key, pasting and the bar wait for one; the agent keeps looking.");
    return;
  }
  report("display-unavailable", describe() + " cannot be reached. The hot key, the Escape key, pasting and the bar "
                                              "wait for it; the agent keeps looking.");
}

void AgentDisplay::reportLost(bool restarting) {
  absent_ = true;
  if (restarting) {
    report("display-lost", describe() + " went away. Vantle restarts once the dictation in progress is stored, "
                                        "and then looks for the display again.");
    return;
  }
  report("display-lost", describe() + " went away. The agent serves on, stores a dictation in progress, and "
                                      "keeps looking for the display.");
}

void AgentDisplay::reportConnected() {
  if (!absent_) return;
  absent_ = false;
  report("display-connected", describe() + " is reachable: the agent uses it again.");
}

void AgentDisplay::report(const std::string& stage, const std::string& message) {
  writeAgentLogLine(message, std::chrono::system_clock::now());
  try {
    emitStatus(stage, message, statusDir_, newSessionId());
  } catch (const foundation::Error&) {
    // The log line stands alone then.
  }
}

}  // namespace stenor
