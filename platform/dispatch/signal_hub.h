#pragma once
// SignalHub: the process's one owner of signal handlers. A handler installed
// with sigaction only writes the signal number to a self-pipe; a thread of
// the hub reads it and runs the subscribers of that signal in ascending
// `order` (the child reaper before the hot-key health record, say). For a
// signal that ends the process (SIGTERM, SIGINT, SIGHUP, SIGQUIT) the hub then
// restores the default action and raises the signal again, so the process
// ends the way the sender meant. A SIGHUP, SIGINT or SIGQUIT the process
// was started ignoring (nohup, a shell's background job) stays ignored.
// Process-wide; thread-safe.
//
// Not signalfd: libraries start threads before main could block the signals.

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/thread_annotations.h"

namespace dispatch {

class SignalHub {
 public:
  using Handler = std::function<void(int signal)>;

  static SignalHub& shared();

  // Runs `handler` on the hub's thread for each delivery of `signal`.
  // Returns an id for unsubscribe().
  int subscribe(int signal, int order, Handler handler);
  void unsubscribe(int id);

  // Whether the hub re-raises `signal` with its default action after the
  // subscribers ran (true for the terminating signals above).
  static bool isTerminating(int signal);

 private:
  SignalHub();
  void install(int signal) REQUIRES(mu_);
  void run();

  struct Subscription {
    int id;
    int signal;
    int order;
    Handler handler;
  };
  std::mutex mu_;
  std::vector<Subscription> subscriptions_ GUARDED_BY(mu_);
  std::vector<int> installed_ GUARDED_BY(mu_);
  int nextId_ GUARDED_BY(mu_) = 1;
  std::thread thread_;
};

}  // namespace dispatch
