#pragma once
// ResidentLlamaServer keeps a local language model loaded between dictations
// by running llama-server as a child that listens on a Unix socket, and talks
// HTTP to it (UnixHTTP). It owns at most one child: it starts it on demand for
// a launch description, waits until /health answers 200, sends completion or
// chat requests, and stops it when asked, when the memory policy says so or
// after the policy's idle time.
//
// States (read from the fields):
//   no child  --start (launched)-->  loading  --/health 200-->  ready
//   loading   --readiness fails (child exited, 120 s)--> no child (the watcher stops it)
//   loading, ready --stop() / release / start with another launch--> no child (then maybe a new child)
//
// An actor: every public operation is serialised by one mutex, which is never
// held across a wait for readiness or an HTTP exchange, so a second request,
// a stop() or a start with another launch can run in between. The readiness
// loop, the watcher and the idle-release timer run on threads of their own
// that hold the server only weakly. Make one with create(); shared() and
// speech() are the process's "cleanup" and "speech" instances.
//
// The socket lives in the private per-user folder (0700, checked), never in
// a shared temporary folder. Errors: ResidentCleanupError,
// LocalInferenceError::timedOut, the JSON parser's JSONError and the cleanup
// template's PlatformError.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"
#include "stenor/runtimes/resident_cleanup_spec.h"
#include "stenor/runtimes/resident_preferences.h"

namespace posix {
class ChildProcess;
}

namespace stenor {

namespace fs = std::filesystem;

struct LlamaServerLaunch {
  fs::path server;
  std::string model;
  std::optional<std::string> mmproj{};
  int contextSize = 4096;
  std::optional<int> cacheRAMMiB{};

  friend bool operator==(const LlamaServerLaunch&, const LlamaServerLaunch&) = default;
};

class ReadinessTask;

class ResidentLlamaServer : public std::enable_shared_from_this<ResidentLlamaServer> {
 public:
  struct Options {
    std::shared_ptr<dispatch::Clock> clock;        // deadlines, the 120 s load limit, idle release
    std::shared_ptr<dispatch::Sleeper> pollSleeper;  // the 25 ms between health probes
  };

  static std::shared_ptr<ResidentLlamaServer> create(std::string role, Options options = {});
  static ResidentLlamaServer& shared();  // "cleanup", process-wide
  static ResidentLlamaServer& speech();  // "speech", process-wide
  ~ResidentLlamaServer();
  ResidentLlamaServer(const ResidentLlamaServer&) = delete;
  ResidentLlamaServer& operator=(const ResidentLlamaServer&) = delete;

  const std::string& role() const { return role_; }

  // The first call with a folder sets the pid file and ends a llama-server
  // left running by an earlier agent (one started with this role's socket in
  // our private folder); later calls do nothing.
  void configure(const std::optional<fs::path>& statusDir);

  // At dictation start: pre-starts the cleanup child on a thread of its own
  // when resident cleanup applies and the cleanup mode is balanced or smart.
  static void prewarmIfNeeded(const std::optional<std::string>& cleanupModelId, const ResidentPreferences& preferences,
                              const std::optional<fs::path>& statusDir, const RuntimeSelectionLoader& loadSelection);

  // Stores the policy, starts the child without waiting and arms the idle
  // release, so a child no request uses goes after idleSeconds.
  void prewarm(const ResidentCleanupSpec& spec, const ResidentPreferences& preferences);
  void prewarm(const LlamaServerLaunch& launch, const ResidentPreferences& preferences);

  // Cleans one transcript through POST /completion.
  std::string complete(const ResidentCleanupSpec& spec, const std::string& source, bool literal,
                       const ResidentPreferences& preferences, double timeoutSeconds);
  // Recognises one WAV through POST /v1/chat/completions.
  std::string transcribe(const LlamaServerLaunch& launch, const std::string& wav,
                         const ResidentPreferences& preferences, int maxTokens, double timeoutSeconds);

  // Stores the policy; for "cleanup" the modes off and light stop the child,
  // otherwise a release is scheduled.
  void apply(const ResidentPreferences& preferences);
  // Asks the child to end and returns at once; one still running 5 s later
  // (on the clock) is killed.
  void stop();

  // A consistent reading of the state, for diagnostics and tests.
  struct Snapshot {
    bool hasChild = false;
    bool loading = false;
    int activeUsers = 0;
    long generation = 0;
    std::optional<pid_t> pid;
    std::optional<std::string> socketPath;
  };
  Snapshot snapshot();

 private:
  ResidentLlamaServer(std::string role, Options options);

  std::shared_ptr<ReadinessTask> start(const LlamaServerLaunch& launch) REQUIRES(mu_);
  std::string loaded(const LlamaServerLaunch& launch, dispatch::SteadyTime deadline);
  template <typename Exchange>
  std::string serve(const LlamaServerLaunch& launch, const ResidentPreferences& preferences, double timeoutSeconds,
                    Exchange exchange);
  void watch(const std::shared_ptr<ReadinessTask>& task, const std::shared_ptr<posix::ChildProcess>& child);
  void scheduleRelease() REQUIRES(mu_);
  // Stops the child idleSeconds from now unless a request or stop comes first.
  void armIdleRelease() REQUIRES(mu_);
  void cancelRelease() REQUIRES(mu_);
  // Sends SIGTERM; SIGKILL follows 5 s later (on the clock) when the child
  // is still running. Never waits.
  void stopLocked() REQUIRES(mu_);
  void killAfterGrace(std::shared_ptr<posix::ChildProcess> child);

  const std::string role_;
  const std::shared_ptr<dispatch::Clock> clock_;
  const std::shared_ptr<dispatch::Sleeper> pollSleeper_;

  std::mutex mu_;
  std::shared_ptr<posix::ChildProcess> process_ GUARDED_BY(mu_);
  std::optional<LlamaServerLaunch> launch_ GUARDED_BY(mu_);
  std::optional<std::string> socketPath_ GUARDED_BY(mu_);
  std::shared_ptr<ReadinessTask> loading_ GUARDED_BY(mu_);
  ResidentPreferences policy_ GUARDED_BY(mu_);
  int activeUsers_ GUARDED_BY(mu_) = 0;
  long generation_ GUARDED_BY(mu_) = 0;
  std::optional<std::stop_source> expiry_ GUARDED_BY(mu_);
  std::optional<fs::path> pidFile_ GUARDED_BY(mu_);
};

}  // namespace stenor
