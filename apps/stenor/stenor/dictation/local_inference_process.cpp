#include "stenor/dictation/local_inference_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "dispatch/cancellation_error.h"
#include "dispatch/thread_annotations.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/locked_file.h"
#include "foundation/paths.h"
#include "foundation/text_units.h"
#include "foundation/tool_table.h"
#include "foundation/unicode.h"
#include "foundation/uuid.h"
#include "posix/child_process.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollInterval = std::chrono::milliseconds(25);
// How long a stopped runtime has to end on SIGTERM before its whole group is killed.
constexpr auto kTerminationGrace = std::chrono::seconds(1);
constexpr std::size_t kFailureTailCharacters = 600;

constexpr std::string_view kLogPrefix = "vantle-inference-";
constexpr std::string_view kLogSuffix = ".log";

// The child's output log: created empty and private, deleted on every way
// out. It is locked from creation to removal, and the child shares the
// lock through the descriptor it writes to: a log no process holds is a
// killed run's.
class OutputLog {
 public:
  OutputLog() : file_(create()) {}
  ~OutputLog() { file_.remove(); }  // the lock goes when the file closes, after
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  int fd() const { return file_.fd(); }

  // The whole log as UTF-8; unreadable or invalid text counts as empty.
  std::string text() const {
    try {
      std::string bytes = foundation::readFile(file_.path());
      return foundation::isValidUTF8(bytes) ? bytes : std::string();
    } catch (const foundation::Error&) {
      return "";
    }
  }

 private:
  static foundation::LockedFile create() {
    const fs::path path = foundation::paths::privateScratchDirectory() /
                          (std::string(kLogPrefix) + foundation::newUUIDString() + std::string(kLogSuffix));
    // The name is fresh, so anything already there was not made by us and
    // is never written through.
    try {
      return foundation::LockedFile::create(path, foundation::kPrivateFileMode);
    } catch (const foundation::PlatformError& e) {
      throw foundation::PlatformError::fromErrno(e.osErrno(), "could not open the inference log", path.string());
    }
  }

  foundation::LockedFile file_;
};

// The record shared by the run and its cancellation handler. Launch and
// cancellation exclude each other through mu: a cancellation that comes
// first prevents the launch, a later one finds the child and ends it.
class InferenceChild {
 public:
  void cancel() {
    std::lock_guard lock(mu_);
    canceled_ = true;
    if (process_) process_->signalGroup(SIGTERM);
  }

  bool isCanceled() {
    std::lock_guard lock(mu_);
    return canceled_;
  }

  std::shared_ptr<posix::ChildProcess> launch(const std::string& commandLine, const OutputLog& log) {
    posix::SpawnOptions options;
    // An agent started from a terminal gives the runtime nothing to read
    // there: it would wait for typing that never comes.
    options.input = posix::Stdio::inheritUnlessTerminal();
    options.output = posix::Stdio::redirect(log.fd());
    options.error = posix::Stdio::redirect(log.fd());
    // Its own group, so that stopping it reaches whatever it started too;
    // and the whole group goes when the agent is killed outright, which runs
    // no clean-up.
    options.groupDiesWithParent = true;
    // What it writes (the transcript before it is moved into place) is the user's alone.
    options.fileCreationMask = 077;
    std::lock_guard lock(mu_);
    if (canceled_) throw dispatch::CancellationError();
    // "exec" makes the command itself the child, so SIGTERM reaches it and
    // not only the shell.
    process_ = std::make_shared<posix::ChildProcess>(
        posix::ChildProcess::spawn(foundation::toolPath("zsh"), {"-c", "exec " + commandLine}, options));
    return process_;
  }

  void run(const std::string& commandLine, double timeoutSeconds, std::stop_token stop, dispatch::Clock& clock) {
    OutputLog log;
    const auto child = launch(commandLine, log);
    const auto start = clock.now();
    const auto limit = std::chrono::duration<double>(timeoutSeconds);
    while (child->isRunning()) {
      if (isCanceled()) {
        end(*child, clock);
        throw dispatch::CancellationError();
      }
      if (clock.now() - start > limit) {
        end(*child, clock);
        throw LocalInferenceError::timedOut();
      }
      clock.sleepFor(kPollInterval, stop);
    }
    if (isCanceled()) throw dispatch::CancellationError();
    if (child->exitStatus().value_or(-1) == 0) return;
    throw SpikeError::socketFailed("Local runtime failed: " + foundation::graphemeSuffix(log.text(), kFailureTailCharacters));
  }

 private:
  // SIGTERM to the child's group, a short grace for it to end, then SIGKILL
  // to the group: a runtime that ignores SIGTERM, and anything it started,
  // must not outlive a time-out or a cancel.
  static void end(posix::ChildProcess& child, dispatch::Clock& clock) {
    child.signalGroup(SIGTERM);
    const auto deadline = clock.now() + kTerminationGrace;
    while (child.isRunning() && clock.now() < deadline) clock.sleepFor(kPollInterval);
    child.signalGroup(SIGKILL);
  }

  std::mutex mu_;
  bool canceled_ GUARDED_BY(mu_) = false;
  std::shared_ptr<posix::ChildProcess> process_ GUARDED_BY(mu_);
};

}  // namespace

void LocalInferenceProcess::removeAbandonedLogs() {
  foundation::removeUnlockedFiles(foundation::paths::privateScratchDirectory(), [](std::string_view name) {
    return foundation::isNameWithUUID(name, kLogPrefix, kLogSuffix) ? std::string(name) : std::string();
  });
}

void LocalInferenceProcess::run(const std::string& commandLine, double timeoutSeconds, std::stop_token stop,
                                const LocalInferenceOptions& options) {
  InferenceChild child;
  // Declared after the record, so the handler is gone before the record is.
  std::stop_callback onCancel(stop, [&child] { child.cancel(); });
  child.run(commandLine, timeoutSeconds, stop, options.clock ? *options.clock : dispatch::systemClock());
}

}  // namespace stenor
