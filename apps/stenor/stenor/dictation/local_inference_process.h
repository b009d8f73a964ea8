#pragma once
// LocalInferenceProcess runs one already-substituted command line of a local
// runtime (a speech or cleanup command) as "/bin/zsh -c 'exec <line>'", with
// a time limit, and stops the child when the caller's stop token fires. The
// command's results are files the line itself names; the runner only says
// whether it worked. It quotes nothing.
//
//   LocalInferenceProcess::run(line, 180, stop);   // throws on failure
//
// The call blocks the calling thread (run it where blocking is fine) and
// polls the child every 25 ms on the injected clock. The child's standard
// output and error go to a private log, "vantle-inference-<UUID>.log" in the
// per-user scratch folder, that never outlives the call. The log is locked
// while the run and its child live (foundation::LockedFile), so that the
// log of a run whose process was killed can be told from one still at work
// in another process, and removed (removeAbandonedLogs). The child leads a
// process group of its own: a timed-out or cancelled child and everything it
// started get SIGTERM, then SIGKILL once a grace of one second has passed
// (at once when the child itself has ended by then); the child is reaped,
// in the background if need be (posix::ChildProcess).
//
// Throws:
//   LocalInferenceError::timedOut   the child outlived the limit
//   dispatch::CancellationError     `stop` was requested before or during the run
//   SpikeError::socketFailed        "Local runtime failed: " + the last 600
//                                   characters of the child's output, on a
//                                   non-zero exit
//   foundation::PlatformError       the log cannot be opened, or the shell
//                                   cannot be launched
// Stateless; safe from any thread, runs may overlap.

#include <stop_token>
#include <string>

#include "dispatch/clock.h"
#include "stenor/runtimes/resident_errors.h"

namespace stenor {

struct LocalInferenceOptions {
  // Uptime readings and the 25 ms polls; the system clock when null. Not owned.
  dispatch::Clock* clock = nullptr;
};

struct LocalInferenceProcess {
  static void run(const std::string& commandLine, double timeoutSeconds, std::stop_token stop = {},
                  const LocalInferenceOptions& options = {});

  // Removes the logs that runs of killed processes left in the scratch
  // folder, never one a run still holds, in this process or another (a
  // second agent's). Never throws.
  static void removeAbandonedLogs();
};

}  // namespace stenor
