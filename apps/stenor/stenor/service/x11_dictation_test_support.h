#pragma once
// Test helper: a fixture for the dictation tests that type the shortcut on
// the test run's X display and record from the test sound server. Include
// after gtest: Xlib defines None, which gtest uses as a name.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stenor/service/xtest_keyboard.h"
#include "support/pulse_server.h"

namespace stenor::testing {

// `Home` (the temporary home the agent runs in) with the sound server and
// a keyboard on the display; skipped where there is no display or no test
// sound server. A fixture with more to set up calls this SetUp first and
// returns when it skipped or failed.
template <class Home>
class X11DictationTest : public Home {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    server = support::testPulseServer();
    if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    ASSERT_TRUE(keyboard.ok());
  }
  bool setUpStopped() const { return ::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure(); }

  std::optional<std::string> server;
  Keyboard keyboard;
};

}  // namespace stenor::testing
