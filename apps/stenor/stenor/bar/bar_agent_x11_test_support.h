#pragma once
// Test helper: the built `stenor serve` on the test run's X display with
// the bar as its only window, for the tests of the bar inside a running
// agent. Include it last: it brings in Xlib, whose macros clash with the
// names of other headers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stenor/service/agent_process_test_support.h"
#include "support/temp_home.h"

#include "stenor/bar/native_tray_x11_support.h"

namespace stenor::testing {

// The agent in a temporary home of its own, on `displayName` (which the
// test has open as `display`), with the test's environment plus `extra`:
// no session bus, so no status item, and no hot key. The pointer is moved
// off the bar before the agent starts, so that the bar starts idle.
class BarOnlyAgent {
 public:
  BarOnlyAgent(Display* display, const char* displayName, support::Environment extra = {}) {
    home_.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    movePointer(display, 5, 5);
    extra.insert({{"DISPLAY", displayName}, {"VANTLE_STENOR_DISABLE_HOTKEY", "1"}});
    process_.emplace(std::vector<std::string>{"--socket", socket().string(), "--status-dir", status().string()},
                     extra);
  }

  pid_t pid() const { return process_->pid(); }
  std::filesystem::path status() const { return home_.root() / "status"; }
  std::filesystem::path socket() const { return home_.root() / "run" / "agent.sock"; }
  // Sends `signal` and collects the run.
  support::ChildResult stop(int signal) { return process_->stop(signal); }

 private:
  support::TempHome home_;
  std::optional<AgentProcess> process_;  // ended before its home goes
};

}  // namespace stenor::testing
