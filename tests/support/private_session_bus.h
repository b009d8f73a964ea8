#pragma once
// A D-Bus session bus of the test's own (dbus-daemon --session), on which
// services such as the accessibility bus start by activation. Ended with
// its process group when the object goes; address() is empty when no bus
// could be started (no dbus-daemon here).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "posix/child_process.h"

namespace support {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
    if (!std::filesystem::exists(daemon)) return;
    posix::SpawnOptions options;
    options.output = posix::Stdio::pipe();
    options.ownProcessGroup = true;
    options.diesWithParent = true;
    child_.emplace(posix::ChildProcess::spawn(daemon, {"--session", "--nofork", "--print-address=1"}, options));
    const foundation::UniqueFd out = child_->takeOutputPipe();
    pollfd fd{out.get(), POLLIN, 0};
    char c = 0;
    while (poll(&fd, 1, 5000) > 0 && read(out.get(), &c, 1) == 1 && c != '\n') address_.push_back(c);
  }
  ~PrivateSessionBus() {
    if (!child_) return;
    child_->signalGroup(SIGTERM);
    child_->wait();
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::optional<posix::ChildProcess> child_;
  std::string address_;
};

}  // namespace support
