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

constexpr std::size_t kLongestName = 255;
constexpr std::size_t kLongestPath = 4096;
// Asking the service manager starts a process, and the loop looks once a
// second: the manager is asked on every fifth look, and what it last gave
// is tried on the looks between.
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

// A path as the manager prints it unquoted: a value it had to quote
// ("$'...'") is not taken.
bool plainAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kLongestPath) return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// The value of the first "<name>=" line of `output`.
std::optional<std::string_view> assignment(std::string_view output, std::string_view name) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
      return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The variable as this process has it of its own: set, not empty, and not
// what the agent itself set it to from the manager.
std::optional<std::string> ownVariable(const char* name, const std::optional<std::string>& setByAgent) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || (setByAgent && *setByAgent == value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> managerEnvironment() {
  try {
    posix::SpawnOptions options;
    options.input = posix::Stdio::null();
    const auto run = posix::runCaptured(foundation::toolPath("systemctl"), {"--user", "show-environment"}, options);
    if (run.status != 0) return std::nullopt;
    return run.output;
  } catch (const foundation::Error&) {
    return std::nullopt;  // no systemctl: no manager to ask
  }
}

}  // namespace

std::optional<std::string> displayFromManagerEnvironment(const std::string& output) {
  const auto value = assignment(output, "DISPLAY");
  return value && plainDisplayName(*value) ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<std::string> authorityFromManagerEnvironment(const std::string& output) {
  const auto value = assignment(output, "XAUTHORITY");
  return value && plainAbsolutePath(*value) ? std::optional<std::string>(*value) : std::nullopt;
}

AgentDisplay::AgentDisplay(std::optional<std::filesystem::path> statusDir) : statusDir_(std::move(statusDir)) {}

std::optional<std::string> AgentDisplay::look() {
  const auto ownDisplay = ownVariable("DISPLAY", setDisplay_);
  const auto ownAuthority = ownVariable("XAUTHORITY", setAuthority_);
  const auto authoritySetBefore = setAuthority_;  // the first try below may take it away
  name_ = ownDisplay;
  authority_ = ownAuthority;
  cause_.clear();
  if (ownDisplay && reachable(*ownDisplay, ownAuthority)) return name_;
  // What the agent has reaches no display, even when all of it is its own:
  // values a unit or a predecessor handed on outlive the session they came
  // from, and a new one (another cookie file, another display number) tells
  // the manager.
  if (looksSinceManagerAsk_ == 0) {
    const auto output = managerEnvironment();
    manager_ = {output ? displayFromManagerEnvironment(*output) : std::nullopt,
                output ? authorityFromManagerEnvironment(*output) : std::nullopt};
  }
  looksSinceManagerAsk_ = (looksSinceManagerAsk_ + 1) % kLooksPerManagerAsk;
  // The manager's values where they differ; what it does not have stays as
  // the agent has it (or set it).
  const auto display = manager_.display ? manager_.display : ownDisplay ? ownDisplay : setDisplay_;
  const auto authority = manager_.authority ? manager_.authority : ownAuthority ? ownAuthority : authoritySetBefore;
  if (!display || (display == ownDisplay && authority == ownAuthority)) return std::nullopt;
  name_ = display;
  authority_ = authority;
  if (!reachable(*display, authority)) {
    // The process's own cookie file stays its own until another one lets it in.
    if (ownAuthority && authority != ownAuthority) {
      ::setenv("XAUTHORITY", ownAuthority->c_str(), 1);
      setAuthority_ = authoritySetBefore;
    }
    return std::nullopt;
  }
  if (display != ownDisplay && display != setDisplay_) {
    ::setenv("DISPLAY", display->c_str(), 1);
    setDisplay_ = display;
  }
  return name_;
}

bool AgentDisplay::reachable(const std::string& display, const std::optional<std::string>& authority) {
  // Xlib reads the cookie file's name from the environment as it connects.
  const char* current = std::getenv("XAUTHORITY");
  if (authority != (current && *current ? std::optional<std::string>(current) : std::nullopt)) {
    if (authority)
      ::setenv("XAUTHORITY", authority->c_str(), 1);
    else
      ::unsetenv("XAUTHORITY");
    setAuthority_ = authority;
  }
  // The input layer tells the log what the X library said, once.
  return input::openDisplayIfAvailable(display.c_str(), cause_) != nullptr;
}

std::string AgentDisplay::describe() const {
  return name_ ? "The X display \"" + *name_ + "\"" : "The X display";
}

void AgentDisplay::reportUnavailable() {
  const std::pair<std::optional<std::string>, std::string> now{name_, cause_};
  if (absent_ && reported_ == now) return;
  absent_ = true;
  reported_ = now;
  if (!name_) {
    report("display-unavailable",
           "No X display to reach: DISPLAY is set neither here nor in the user service manager's environment. "
           "The hot key, the Escape key, pasting and the bar wait for one; the agent keeps looking.");
    return;
  }
  std::string cause;
  if (cause_ == input::kDisplayDidNotAnswer) {
    cause = ": " + cause_;  // no cookie file makes a server answer
  } else if (!cause_.empty()) {
    const char* home = std::getenv("HOME");
    cause = ": " + cause_ + " (cookies from " +
            (authority_ ? *authority_ : std::string(home ? home : "") + "/.Xauthority") + ")";
  }
  report("display-unavailable", describe() + " cannot be reached" + cause +
                                    ". The hot key, the Escape key, pasting and the bar wait for it; the agent "
                                    "keeps looking.");
}

void AgentDisplay::reportLost(bool restarting) {
  absent_ = true;
  reported_ = {name_, ""};  // a server that is gone refuses no one: no need to say so too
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
  reported_.reset();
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
