#pragma once
// VanishingDisplay: a stand-in X server on 127.0.0.1 at the port of a
// display (6000 + its number) that goes away at a chosen request of each
// connection, as a server ending (a logout) while a client opens it or sets
// up its first extension. It completes each connection's setup (one screen,
// one TrueColor visual), answers the few requests a client sends to open a
// display and set up its extensions (QueryExtension knows the Generic Event
// Extension, XTEST, RANDR and XInputExtension), and at the chosen request
// hangs up: it sends nothing more, reads what the client still sends and
// closes once the client does. A request it does not know is taken as the
// chosen one: the client meets a loss rather than wait for a reply that
// never comes.
//
// One thread of its own serves every connection; the destructor ends it.

#include <atomic>
#include <string>
#include <thread>

#include "foundation/unique_fd.h"

namespace support {

class VanishingDisplay {
 public:
  enum class HangUp {
    // The first request that waits for a reply: Xlib's own open meets the loss.
    atFirstReply,
    // The Generic Event Extension's version query, which libXext sends when
    // a client first sets up any extension on a connection.
    atGenericEventVersion,
  };

  // On a free number (listenAtFreeDisplayPort).
  explicit VanishingDisplay(HangUp when);
  ~VanishingDisplay();
  VanishingDisplay(const VanishingDisplay&) = delete;
  VanishingDisplay& operator=(const VanishingDisplay&) = delete;

  // "127.0.0.1:N"; empty when no port was free.
  const std::string& name() const { return name_; }
  // How many connections it hung up on so far.
  int hangUps() const { return hangUps_.load(); }

 private:
  void serve();

  HangUp when_;
  std::string name_;  // before listener_, which sets it
  foundation::UniqueFd listener_;
  foundation::UniqueFd stop_;
  std::atomic<int> hangUps_{0};
  std::thread thread_;
};

}  // namespace support
