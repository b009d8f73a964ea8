#include "dispatch/signal_hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace dispatch {
namespace {

int gPipe[2] = {-1, -1};

extern "C" void onSignal(int signal) {
  const int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

SignalHub& SignalHub::shared() {
  // Never destroyed: its thread runs until the process ends.
  static SignalHub* hub = new SignalHub();
  return *hub;
}

SignalHub::SignalHub() {
  if (::pipe2(gPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

bool SignalHub::isTerminating(int signal) {
  return signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGQUIT;
}

int SignalHub::subscribe(int signal, int order, Handler handler) {
  std::lock_guard lock(mu_);
  const int id = nextId_++;
  subscriptions_.push_back({id, signal, order, std::move(handler)});
  std::stable_sort(subscriptions_.begin(), subscriptions_.end(),
                   [](const Subscription& a, const Subscription& b) { return a.order < b.order; });
  install(signal);
  return id;
}

void SignalHub::unsubscribe(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(subscriptions_, [id](const Subscription& s) { return s.id == id; });
}

void SignalHub::install(int signal) {
  if (std::find(installed_.begin(), installed_.end(), signal) != installed_.end()) return;
  installed_.push_back(signal);
  // A hang-up or keyboard signal the process was started ignoring (nohup, a
  // shell's background job) stays ignored, as whoever started it meant.
  if (signal == SIGHUP || signal == SIGINT || signal == SIGQUIT) {
    struct sigaction inherited {};
    if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (signal == SIGCHLD) action.sa_flags |= SA_NOCLDSTOP;
  ::sigaction(signal, &action, nullptr);
}

void SignalHub::run() {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(gPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int signal = byte;
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subscriptions_)
        if (s.signal == signal) handlers.push_back(s.handler);
    }
    for (const auto& handler : handlers) handler(signal);
    if (isTerminating(signal)) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
      // kill() rather than raise(): raise() targets only this thread, which a
      // sanitizer runtime may hold the signal for; the process must end.
      ::kill(::getpid(), signal);
    }
  }
}

}  // namespace dispatch
