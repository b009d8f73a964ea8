#pragma once
// Unix-domain stream sockets: the address rule shared by clients and
// servers, and a listener for the programs (and tests) that serve on one.
// Stateless functions, safe from any thread. Descriptors are O_CLOEXEC.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/unique_fd.h"

namespace posix {

// The longest socket path this system's address holds (without its NUL).
inline constexpr std::size_t kMaxUnixSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// A zeroed AF_UNIX address holding `path` and its NUL; nothing when the path
// is too long for the address.
std::optional<sockaddr_un> unixAddress(std::string_view path);

// Binds and listens on `path`, replacing a stale socket file there. The
// caller unlinks the file when done. Throws foundation::PlatformError.
foundation::UniqueFd listenUnix(const std::string& path, int backlog = 16);

// Accepts one connection; an invalid descriptor when the listener was shut down.
foundation::UniqueFd acceptConnection(int listener);

// Connects a new stream socket to `path`. Throws foundation::PlatformError.
foundation::UniqueFd connectUnix(const std::string& path);

// Sets O_NONBLOCK on `fd`, keeping its other status flags; a descriptor
// whose flags cannot be read is left as it is.
void makeNonBlocking(int fd);

// Writes all of `bytes` (MSG_NOSIGNAL: a gone peer is an error, not a
// signal). Returns false when the peer has gone.
bool sendAll(int fd, std::string_view bytes);

}  // namespace posix
