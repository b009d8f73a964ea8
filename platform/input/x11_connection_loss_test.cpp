// The input layer's connections when their X server goes away: each is
// marked lost instead of ending the test process as Xlib's default handler
// would, what rides on it fails at once, and closing it returns (Xlib would
// wait for ever on a lost connection from any thread but the one that met
// the loss, the clipboard's own thread here).

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "input/hotkey_grab.h"
#include "input/hotkey_keymap.h"
#include "input/hotkey_raw_keys.h"
#include "input/input_error.h"
#include "input/x11_connection.h"
#include "input/x11_desktop.h"
#include "input/x11_pasteboard.h"
#include "input/x11_screen_changes.h"
#include "support/private_x_server.h"
#include "support/vanishing_display.h"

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

// Each way the layer opens a connection, and whether it opened on `name`
// (closed again at once). What throws did not open.
struct Opener {
  const char* what;
  bool (*opens)(const std::string& name);
};
const Opener kOpeners[] = {
    {"a plain connection", [](const std::string& name) { return openDisplayIfAvailable(name.c_str()) != nullptr; }},
    {"the desktop, which sets up XTest",
     [](const std::string& name) {
       try {
         X11Desktop desktop(name);
         return true;
       } catch (const InputError&) {
         return false;
       }
     }},
    {"the screen watch, which sets up RandR",
     [](const std::string& name) {
       try {
         ScreenChangeWatcher screens([] {}, name);
         return true;
       } catch (const InputError&) {
         return false;
       }
     }},
    {"the raw keys, which set up XInput",
     [](const std::string& name) {
       return RawKeyObserver::start([](const RawKeyEvent&) {}, "raw-keys", name.c_str()) != nullptr;
     }},
};

// A server that goes away while a connection opens, either in Xlib's own
// open (whose handler for the connection would end the process) or as the
// connection's first extension is set up (where libXext, its version query
// of the Generic Event Extension unanswered, frees its record of the
// connection and leaves it in the list that every later setup and close in
// the process walks): that open fails and counts as a loss, and every way
// of opening a connection to a server that stays still works and closes.
TEST(X11ConnectionLoss, AServerGoingAwayWhileAConnectionOpensFailsThatOpenAlone) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  support::PrivateXServer server;
  using HangUp = support::VanishingDisplay::HangUp;
  const struct {
    const char* name;
    HangUp when;
  } rows[] = {
      {"in Xlib's open", HangUp::atFirstReply},
      {"as the first extension is set up", HangUp::atGenericEventVersion},
  };
  for (const auto& row : rows) {
    for (const Opener& opener : kOpeners) {
      SCOPED_TRACE(std::string("the server goes away ") + row.name + ", opening " + opener.what);
      support::VanishingDisplay vanishing(row.when);
      ASSERT_FALSE(vanishing.name().empty());
      const std::uint64_t lostBefore = lostConnections();
      EXPECT_FALSE(opener.opens(vanishing.name()));
      EXPECT_GT(vanishing.hangUps(), 0) << "the open never came to the request the server went away at";
      EXPECT_GT(lostConnections(), lostBefore);
      for (const Opener& again : kOpeners) EXPECT_TRUE(again.opens(server.name())) << again.what;
    }
  }
}

// libXi, and libXext for the Generic Event Extension, make and free their
// process-wide lists of connections without a lock as the first connection
// comes and the last closes: connections opened and closed on several
// threads at once, each setting up its extensions, all work (a bounded
// number of rounds; no clock).
TEST(X11ConnectionLoss, ConnectionsOpenedAndClosedOnSeveralThreadsAtOnceAllWork) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  support::PrivateXServer server;
  const std::string name = server.name();
  constexpr int kThreads = 6, kRounds = 25;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round)
        for (const Opener& opener : kOpeners) opened += opener.opens(name);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), kThreads * kRounds * static_cast<int>(std::size(kOpeners)));
}

// A connection whose server went away with nothing read from it since: the
// close meets the loss itself, and leaves the address it frees unmarked
// (the next connection Xlib opens may get it, and would count as lost).
TEST(X11ConnectionLoss, ClosingAConnectionWhoseServerWentAwayUnnoticedLeavesItsAddressUnmarked) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  support::PrivateXServer server;
  UniqueDisplay display = openDisplayIfAvailable(server.name().c_str());
  ASSERT_TRUE(display);
  const std::uint64_t lostBefore = lostConnections();
  auto* const address = display.get();
  server.stop();
  display.reset();
  EXPECT_GT(lostConnections(), lostBefore) << "the close did not meet the loss";
  EXPECT_FALSE(connectionLost(address));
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
