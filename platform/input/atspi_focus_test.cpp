#include "input/atspi_focus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/text_entry/text_entry_process.h"
#include "support/private_session_bus.h"

namespace input {
namespace {

TEST(AtspiFocus, NoApplicationHasNoFocusedText) {
  EXPECT_EQ(atspiFocusedText(0), std::nullopt);
  EXPECT_EQ(atspiFocusedText(-3), std::nullopt);
}

TEST(AtspiFocus, TheFocusedEntrysSelectionIsRead) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "no accessibility bus launcher";
  // The accessibility bus launcher and its registry start on the test's own
  // session bus by activation.
  support::PrivateSessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no session bus could be started";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");

  // Characters, not bytes: the selection starts after a two-byte letter.
  fakes::TextEntryProcess entry("caf\xc3\xa9 au lait", 5, 7);
  ASSERT_EQ(entry.nextLine(), "ready");
  const auto focused = atspiFocusedText(entry.pid());
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(focused->selectedText, "au");

  EXPECT_EQ(atspiFocusedText(getpid()), std::nullopt);  // this process is on no bus as an application
}

}  // namespace
}  // namespace input
