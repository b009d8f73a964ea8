#pragma once
// ChildReaper: the process-wide registry of children that must not outlive
// this process. Once the first child is recorded it makes sure every
// recorded child receives SIGTERM when the process exits normally (atexit)
// or is ended by SIGTERM, SIGINT or SIGHUP. The signals arrive through
// dispatch::SignalHub, whose thread runs the reaper first (order
// kSignalOrder) and then lets the signal end the process; nothing here runs
// inside an asynchronous signal handler. Until the first record the
// process's signal dispositions are untouched.
//
// Process-wide (shared()); thread-safe. Nothing waits for the children to
// end: their owners reap them.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "dispatch/thread_annotations.h"

namespace posix {

class ChildReaper {
 public:
  static constexpr int kSignalOrder = 0;

  static ChildReaper& shared();

  // Installs the exit and signal hooks once, then stores `pid` under `key`
  // (replacing an earlier entry of that key).
  void record(const std::string& key, pid_t pid);
  void remove(const std::string& key);
  std::map<std::string, pid_t> entries() const;

  // Sends SIGTERM to every recorded id above 1. The registry is unchanged;
  // failed kills (a child already gone) are ignored.
  void terminateAll() const;

 private:
  ChildReaper() = default;
  void installOnce();

  mutable std::mutex mu_;
  std::map<std::string, pid_t> pids_ GUARDED_BY(mu_);
  std::once_flag installed_;
};

}  // namespace posix
