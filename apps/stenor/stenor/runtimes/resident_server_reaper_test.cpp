#include "stenor/runtimes/resident_server_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "posix/child_process.h"
#include "posix/process_info.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

constexpr const char* kProbeVariable = "VANTLE_RESIDENT_REAPER_PROBE";

fs::path fakeServer() { return support::binaryDirectory() / "fakes" / "llama-server"; }

// Run by the test below as a child of its own (this same program): a loading
// cleanup child and a ready speech child, then it waits to be signalled.
TEST(ResidentReaperProbe, HoldsALoadingAndAReadyChild) {
  const char* folder = std::getenv(kProbeVariable);
  if (!folder) GTEST_SKIP() << "runs only as the reaper test's child";
  support::writeText(fs::path(folder) / "loading.gguf", "load=forever\n");
  support::writeText(fs::path(folder) / "ready.gguf", "");
  auto cleanup = ResidentLlamaServer::create("cleanup");
  auto speech = ResidentLlamaServer::create("speech");
  cleanup->prewarm(LlamaServerLaunch{.server = fakeServer(), .model = folder + std::string("/loading.gguf")}, {});
  speech->transcribe(LlamaServerLaunch{.server = fakeServer(), .model = folder + std::string("/ready.gguf")}, "RIFF",
                     {}, 16, 30);
  std::printf("PIDS %d %d\n", *cleanup->snapshot().pid, *speech->snapshot().pid);
  std::fflush(stdout);
  for (;;) ::pause();
}

// Waits for an orphan re-parented to this process; kills it and reports
// false if it is still running after a generous guard.
bool endedBySigterm(pid_t pid) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < guard) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM;
    std::this_thread::yield();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(ResidentServerReaper, AgentKilledBySigintLeavesNoChildAlive) {
  support::TempHome home;
  // Orphans of the probe come back to us, so we can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  posix::SpawnOptions options;
  options.output = posix::Stdio::pipe();
  options.environment = std::vector<std::string>{std::string(kProbeVariable) + "=" + home.root().string(),
                                                 "HOME=" + home.home().string(),
                                                 "XDG_RUNTIME_DIR=" + (home.root() / "runtime").string()};
  posix::ChildProcess probe = posix::ChildProcess::spawn(
      "/proc/self/exe", {"--gtest_filter=ResidentReaperProbe.HoldsALoadingAndAReadyChild"}, options);
  foundation::UniqueFd output = probe.takeOutputPipe();
  std::string text;
  char c;
  while (text.find("PIDS ") == std::string::npos || text.back() != '\n') {
    ASSERT_EQ(::read(output.get(), &c, 1), 1) << text;
    text += c;
  }
  std::istringstream line(text.substr(text.find("PIDS ") + 5));
  pid_t loading = 0, ready = 0;
  line >> loading >> ready;
  ASSERT_TRUE(posix::isProcessAlive(loading));
  ASSERT_TRUE(posix::isProcessAlive(ready));

  ::kill(probe.pid(), SIGINT);
  probe.wait();
  const int raw = *probe.rawWaitStatus();
  ASSERT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGINT);
  EXPECT_TRUE(endedBySigterm(loading));
  EXPECT_TRUE(endedBySigterm(ready));
}

TEST(ResidentServerReaper, RegistryFollowsRoles) {
  ResidentServerReaper::record("speech-once", 0);
  ResidentServerReaper::record("speech-once", 1);
  EXPECT_EQ(ResidentServerReaper::entries().at("speech-once"), 1);
  ResidentServerReaper::remove("speech-once");
  EXPECT_EQ(ResidentServerReaper::entries().count("speech-once"), 0u);
}

}  // namespace
}  // namespace stenor
