#include "posix/child_reaper.h"

#include <signal.h>

#include <cstdlib>
#include <vector>

#include "dispatch/signal_hub.h"

namespace posix {

ChildReaper& ChildReaper::shared() {
  // Never destroyed: the exit hook and the signal thread use it to the end.
  static ChildReaper* reaper = new ChildReaper();
  return *reaper;
}

void ChildReaper::installOnce() {
  std::call_once(installed_, [] {
    std::atexit([] { ChildReaper::shared().terminateAll(); });
    auto& hub = dispatch::SignalHub::shared();
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      hub.subscribe(signal, kSignalOrder, [](int) { ChildReaper::shared().terminateAll(); });
  });
}

void ChildReaper::record(const std::string& key, pid_t pid) {
  installOnce();
  std::lock_guard lock(mu_);
  pids_[key] = pid;
}

void ChildReaper::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  pids_.erase(key);
}

std::map<std::string, pid_t> ChildReaper::entries() const {
  std::lock_guard lock(mu_);
  return pids_;
}

void ChildReaper::terminateAll() const {
  std::vector<pid_t> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, pid] : pids_) targets.push_back(pid);
  }
  // Ids 0 and 1 and negative ids would name process groups or init.
  for (pid_t pid : targets)
    if (pid > 1) ::kill(pid, SIGTERM);
}

}  // namespace posix
