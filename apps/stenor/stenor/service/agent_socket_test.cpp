/*
 * Checks two readers of environment settings without opening a socket: takeSuccessorWaitSeconds()
 * goes through the real process environment, while ServiceSwitches::fromEnvironment() is handed
 * its variables directly.
 */
#include "stenor/service/agent_socket.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "stenor/service/service_loop.h"

namespace stenor {
namespace {

TEST(SuccessorWait, ReadsClampsAndAlwaysRemovesTheVariable) {
  const struct {
    const char* value;  // nullptr: unset
    double seconds;
  } rows[] = {
      {nullptr, 0}, {"abc", 0}, {"45", 30}, {"-3", 0}, {"1.5", 1.5}, {"15", 15}, {"", 0}, {"nan", 0}, {"2s", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      ::setenv("VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS", row.value, 1);
    else
      ::unsetenv("VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS");
    // The call removes the variable, so each row has to set it again first; "45" parses as 45 and
    // comes back as the cap, 30.
    EXPECT_EQ(takeSuccessorWaitSeconds(), row.seconds);
    EXPECT_EQ(std::getenv("VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS"), nullptr);
  }
}

TEST(ServiceSwitches, EachCountsOnlyWhenItsValueIsExactlyOne) {
  const auto off = ServiceSwitches::fromEnvironment(
      {{"VANTLE_STENOR_DISABLE_UI", "1"}, {"VANTLE_STENOR_DISABLE_TRAY", "true"},
       {"VANTLE_STENOR_DISABLE_HOTKEY", " 1"}, {"VANTLE_STENOR_DISABLE_MENU_BAR", "1"}});
  // A false member means switched off; "true" and " 1" with its leading space leave theirs on.
  EXPECT_FALSE(off.ui);
  EXPECT_TRUE(off.tray);
  EXPECT_TRUE(off.hotkey);
  EXPECT_FALSE(off.menuBar);
  const auto none = ServiceSwitches::fromEnvironment({});
  EXPECT_TRUE(none.ui && none.tray && none.hotkey && none.menuBar);
}

}  // namespace
}  // namespace stenor
