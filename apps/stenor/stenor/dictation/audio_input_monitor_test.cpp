// The monitor against a sound server of the test's own, started after the
// monitor and stopped under it: a monitor made while no server runs must
// still notice the server when it comes, and its devices, and its going.
#include "stenor/dictation/audio_input_monitor.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using support::waitUntil;

class PulseAudioInputMonitorTest : public support::TempHomeTest {
 protected:
  PulseAudioInputMonitorTest() { clock.setBlockingSleeps(true); }

  void startServer() {
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    server_.emplace(std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                             "--disable-shm=true", "--load=module-native-protocol-unix"},
                    support::Environment{{"XDG_RUNTIME_DIR", runtime().string()}});
    waitUntil([&] { return fs::exists(runtime() / "pulse" / "native"); });
  }
  void stopServer() {
    ::kill(server_->pid(), SIGTERM);
    server_->wait();
    server_.reset();
  }
  std::string address() const { return "unix:" + (runtime() / "pulse" / "native").string(); }
  fs::path runtime() const { return tempHome.root() / "run"; }

  // One period of the search for the server.
  void tick() {
    waitUntil([&] { return clock.waiters() == 1; });
    clock.advance(AudioInputMonitor::kReconnectInterval);
  }
  dispatch::FakeClock clock;
  dispatch::MainQueue queue;
  std::optional<support::Child> server_;
};

TEST_F(PulseAudioInputMonitorTest, AServerThatComesLaterIsFoundAndItsChangesReported) {
  if (!fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  int seen = 0;
  AudioInputMonitor monitor([&] { ++seen; }, queue, {.server = address(), .display = std::string(), .clock = &clock});
  EXPECT_FALSE(monitor.isListening());
  EXPECT_FALSE(monitor.isWatchingScreens());
  tick();  // still nobody there
  queue.drain();
  EXPECT_EQ(seen, 0);

  startServer();
  tick();
  waitUntil([&] {
    queue.drain();
    return monitor.isListening() && seen == 1;
  });

  // Its devices are watched from now on.
  {
    support::PulseModule mic(address(), "module-null-source", {"source_name=late_mic"});
    waitUntil([&] {
      queue.drain();
      return seen >= 2;
    });
  }

  // And its going is a change too.
  const int before = seen;
  stopServer();
  tick();
  waitUntil([&] {
    queue.drain();
    return !monitor.isListening() && seen > before;
  });
}

TEST(AudioInputMonitorX11, WatchesTheScreensWhereADisplayOpens) {
  dispatch::MainQueue queue;
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  AudioInputMonitor watching([] {}, queue, {.server = std::string("unix:/nonexistent/pulse/native")});
  EXPECT_TRUE(watching.isWatchingScreens());
  AudioInputMonitor blind([] {}, queue, {.server = std::string("unix:/nonexistent/pulse/native"),
                                         .display = std::string(":987")});
  EXPECT_FALSE(blind.isWatchingScreens());
  EXPECT_FALSE(blind.isListening());
}

}  // namespace
}  // namespace stenor
