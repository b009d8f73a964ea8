#include "support/silent_display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace support {

SilentDisplay::SilentDisplay() {
  for (int number = 40; number < 100; ++number) {
    foundation::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener.get(), 16) == 0) {
      listener_ = std::move(listener);
      name_ = "127.0.0.1:" + std::to_string(number);
      return;
    }
  }
  ADD_FAILURE() << "no free X display port on 127.0.0.1";
}

}  // namespace support
