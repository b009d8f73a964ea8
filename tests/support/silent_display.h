#pragma once
// SilentDisplay: a listener on 127.0.0.1 at the port of an X display
// (6000 + its number) whose connections the kernel completes and nobody
// ever answers, as a stopped server's or a tunnel's whose far end hangs.

#include <string>

#include "foundation/unique_fd.h"

namespace support {

// A listener on 127.0.0.1 at the port of the first free display number
// from 40 (6000 + the number), with `name` set to "127.0.0.1:N"; a failed
// bind of every one fails the test and gives none (`name` empty).
foundation::UniqueFd listenAtFreeDisplayPort(std::string& name);

class SilentDisplay {
 public:
  // On the first free number from 40; a failed bind of every one fails the test.
  SilentDisplay();
  // "127.0.0.1:N"; empty when no port was free.
  const std::string& name() const { return name_; }

 private:
  std::string name_;  // before listener_, which sets it
  foundation::UniqueFd listener_;
};

}  // namespace support
