#include "support/silent_display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace support {

foundation::UniqueFd listenAtFreeDisplayPort(std::string& name) {
  name.clear();
  int error = 0;
  for (int number = 40; number < 100; ++number) {
    foundation::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A stand-in that hung up first leaves its ends of the connections
    // lingering a while: they must not keep the next one off the port.
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener.get(), 16) == 0) {
      name = "127.0.0.1:" + std::to_string(number);
      return listener;
    }
    error = errno;
  }
  ADD_FAILURE() << "no free X display port on 127.0.0.1 (the last: " << std::strerror(error) << ")";
  return {};
}

SilentDisplay::SilentDisplay() : listener_(listenAtFreeDisplayPort(name_)) {}

}  // namespace support
