#pragma once
// AgentDisplay: where the agent finds its X display, and what it says while
// it has none.
//
// The display's name is $DISPLAY, and the cookie file that lets the agent
// in is $XAUTHORITY (none: ~/.Xauthority). What the process has is tried
// first. Whenever that reaches no display, the user service manager's
// environment (`systemctl --user show-environment`), which a desktop
// session or `systemctl --user import-environment` fills, is asked as well,
// on every fifth look (what it gave is tried in between), and its values are
// tried where they differ: an agent started before its session exported
// them lacks them, and values the process has of its own (from its unit, or
// a predecessor that restarted it) outlive the session they came from, whose
// successor may keep its cookie in another file or take another display
// number. Values from the manager that reach the display become this
// process's DISPLAY and XAUTHORITY, so the toolkit, the clipboard and the
// commands the agent starts all use them. A display is reachable when a
// connection to it opens now; a server that does not answer within a few
// seconds counts as unreachable.
//
// Each report goes once to the agent's log (a time-stamped line on standard
// error, which is stenor.log in the background) and once to the status
// channel:
//
//   display-unavailable   no display can be reached; once per absence, and
//                         again when the display's name or what keeps it
//                         out of reach changes
//   display-lost          the display went away under the running agent
//   display-connected     a display was reached after an absence or a loss
//
// What the X library itself says of a refused connection reaches the log
// through the input layer, once per display and text, not on every look.
//
// Main thread only. DISPLAY is set only while the agent has no display,
// before the parts that read it start; a thread reading the environment at
// that moment (a command being started) is the one it could race with.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace stenor {

// The DISPLAY assignment of `systemctl --user show-environment`'s output, or
// none when it has none or the value is not a plain display name.
std::optional<std::string> displayFromManagerEnvironment(const std::string& output);

// The XAUTHORITY assignment of that output, or none when it has none or the
// value is not an absolute path of printable characters.
std::optional<std::string> authorityFromManagerEnvironment(const std::string& output);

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
  // Whether `display` opens now with `authority` (none: the default cookie
  // file), which becomes XAUTHORITY first; why not goes to cause_.
  bool reachable(const std::string& display, const std::optional<std::string>& authority);

  struct ManagerValues {
    std::optional<std::string> display, authority;
  };

  std::optional<std::filesystem::path> statusDir_;
  std::optional<std::string> name_;       // the last name looked at
  std::optional<std::string> authority_;  // the cookie file of the last look
  std::string cause_;                     // why the display did not open when it last failed
  // What this process's DISPLAY and XAUTHORITY were set to from the
  // manager: not the process's own, so a look tries without them first.
  std::optional<std::string> setDisplay_, setAuthority_;
  ManagerValues manager_;  // what the manager said when last asked
  int looksSinceManagerAsk_ = 0;
  bool absent_ = false;  // an absence or a loss was reported
  // The name and cause of the absence last reported.
  std::optional<std::pair<std::optional<std::string>, std::string>> reported_;
};

}  // namespace stenor
