// The input layer's connections when their X server goes away: each is
// marked lost instead of ending the test process as Xlib's default handler
// would, what rides on it fails at once, and closing it returns (Xlib would
// wait for ever on a lost connection from any thread but the one that met
// the loss, the clipboard's own thread here).

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <filesystem>

#include "input/hotkey_grab.h"
#include "input/hotkey_keymap.h"
#include "input/x11_connection.h"
#include "input/x11_desktop.h"
#include "input/x11_pasteboard.h"
#include "support/private_x_server.h"

namespace input {
namespace {

constexpr std::uint32_t kF11 = 103;

TEST(X11ConnectionLoss, AServerThatGoesAwayLeavesLostConnectionsThatFailAtOnce) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  support::PrivateXServer server;
  const std::string name = server.name();
  UniqueDisplay plain = openDisplayIfAvailable(name.c_str());
  ASSERT_TRUE(plain);
  auto board = std::make_unique<X11Pasteboard>(name);
  auto desktop = std::make_unique<X11Desktop>(name);
  auto grab = HotkeyGrab::open(name.c_str());
  ASSERT_TRUE(grab);
  ASSERT_TRUE(board->setString("before"));
  ASSERT_EQ(grab->grab(kF11, kRegisterControl | kRegisterOption), kGrabOK);
  grab->ungrab();
  const std::uint64_t lostBefore = lostConnections();
  EXPECT_FALSE(connectionLost(plain.get()));

  server.stop();
  XSync(plain.get(), False);  // meets the loss, and returns
  EXPECT_TRUE(connectionLost(plain.get()));
  EXPECT_GT(lostConnections(), lostBefore);
  EXPECT_FALSE(board->setString("after"));  // on the clipboard's own thread
  EXPECT_TRUE(board->connectionLost());
  EXPECT_EQ(board->readItems(), (std::vector<std::vector<Pasteboard::Representation>>{}));
  EXPECT_FALSE(desktop->postPasteShortcut());
  EXPECT_TRUE(desktop->connectionLost());
  EXPECT_EQ(desktop->frontmostProcessID(), std::nullopt);
  EXPECT_EQ(grab->grab(kF11, kRegisterControl | kRegisterOption), kGrabUnavailable);

  // Closed on this thread, the clipboard's among them, which its own thread lost.
  board.reset();
  desktop.reset();
  grab.reset();
  plain.reset();

  // The server comes back: a new connection works, and a new clipboard serves.
  server.restart();
  UniqueDisplay again = openDisplayIfAvailable(name.c_str());
  ASSERT_TRUE(again);
  EXPECT_FALSE(connectionLost(again.get()));
  X11Pasteboard fresh(name);
  EXPECT_TRUE(fresh.setString("again"));
}

// The tests above and the agent's stop a server and start it again on its
// number; a server another test starts meanwhile must not take that number.
TEST(PrivateXServerNumber, AStoppedServerKeepsItsNumberUntilItStartsAgain) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  support::PrivateXServer first;
  const std::string name = first.name();
  first.stop();
  EXPECT_FALSE(openDisplayIfAvailable(name.c_str())) << "nothing answers on a stopped server's number";
  support::PrivateXServer second;  // picks the lowest number nobody holds
  EXPECT_NE(second.name(), name);
  first.restart();
  EXPECT_EQ(first.name(), name);
  EXPECT_TRUE(openDisplayIfAvailable(name.c_str()));
}

}  // namespace
}  // namespace input
