#pragma once
// AgentDisplay: where the agent finds its X display, and what it says while
// it has none.
//
// The display's name is $DISPLAY. An agent started before its session
// exported one (a user unit that the service manager started at login,
// ahead of the desktop) asks the user service manager's environment
// (`systemctl --user show-environment`), which a desktop session fills when
// it starts, on every fifth look (the name it gave is tried in between); a
// name found there becomes this process's
// DISPLAY, so the toolkit, the clipboard and the commands the agent starts
// all use it. A display is reachable when a connection to it opens now.
//
// Each report goes once to the agent's log (a time-stamped line on standard
// error, which is stenor.log in the background) and once to the status
// channel:
//
//   display-unavailable   no display can be reached; once per absence
//   display-lost          the display went away under the running agent
//   display-connected     a display was reached after an absence or a loss
//
// Main thread only. DISPLAY is set only while the agent has no display,
// before the parts that read it start; a thread reading the environment at
// that moment (a command being started) is the one it could race with.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace stenor {

// The DISPLAY assignment of `systemctl --user show-environment`'s output, or
// none when it has none or the value is not a plain display name.
std::optional<std::string> displayFromManagerEnvironment(const std::string& output);

class AgentDisplay {
 public:
  explicit AgentDisplay(std::optional<std::filesystem::path> statusDir);

  // The display's name when a connection to it opens now, else none.
  std::optional<std::string> look();

  void reportUnavailable();
  // `restarting`: the bar cannot outlive its display, so the agent starts
  // again once the dictation in progress is stored.
  void reportLost(bool restarting);
  void reportConnected();

 private:
  void report(const std::string& stage, const std::string& message);
  std::string describe() const;

  std::optional<std::filesystem::path> statusDir_;
  std::optional<std::string> name_;  // the last name looked at
  // DISPLAY was set from the manager once, so the manager is asked again:
  // a new session may have moved to another display.
  bool fromManagerBefore_ = false;
  std::optional<std::string> managerName_;  // what the manager said when last asked
  int looksSinceManagerAsk_ = 0;
  bool absent_ = false;              // an absence or a loss was reported
};

}  // namespace stenor
