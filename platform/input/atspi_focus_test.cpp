#include "input/atspi_focus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/text_entry/text_entry_process.h"
#include "posix/child_process.h"

namespace input {
namespace {

// A session bus of the test's own; the accessibility bus launcher and its
// registry are started on it by D-Bus activation. Ended with its process group.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
    if (!std::filesystem::exists(daemon) || !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) return;
    posix::SpawnOptions options;
    options.output = posix::Stdio::pipe();
    options.ownProcessGroup = true;
    options.diesWithParent = true;
    child_.emplace(posix::ChildProcess::spawn(daemon, {"--session", "--nofork", "--print-address=1"}, options));
    const foundation::UniqueFd out = child_->takeOutputPipe();
    std::string line;
    pollfd fd{out.get(), POLLIN, 0};
    char c = 0;
    while (poll(&fd, 1, 5000) > 0 && read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    address_ = line;
  }
  ~PrivateSessionBus() {
    if (!child_) return;
    child_->signalGroup(SIGTERM);
    child_->wait();
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::optional<posix::ChildProcess> child_;
  std::string address_;
};

TEST(AtspiFocus, NoApplicationHasNoFocusedText) {
  EXPECT_EQ(atspiFocusedText(0), std::nullopt);
  EXPECT_EQ(atspiFocusedText(-3), std::nullopt);
}

TEST(AtspiFocus, TheFocusedEntrysSelectionIsRead) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  PrivateSessionBus bus;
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
