/*
 * Wraps stream sockets addressed by a file path. Listening and connecting both build their address
 * through one length check and turn failures into exceptions carrying errno. Accepting and sending
 * report failure through their return value instead. Descriptors are held by UniqueFd from
 * creation, so a throw midway closes them.
 */
#include "posix/unix_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/error.h"

namespace posix {
namespace {

foundation::PlatformError socketError(const std::string& action, const std::string& path) {
  // Saved first, since building the message may itself change errno.
  const int err = errno;
  return foundation::PlatformError(foundation::domains::kPosix, err, action + " " + path + ": " + std::strerror(err),
                                   err);
}

}  // namespace

std::optional<sockaddr_un> unixAddress(std::string_view path) {
  // The limit leaves one byte of the zeroed sun_path untouched as the terminator: with a 108-byte
  // array, 107 bytes fit and 108 do not.
  if (path.size() > kMaxUnixSocketPathBytes) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

foundation::UniqueFd listenUnix(const std::string& path, int backlog) {
  auto address = unixAddress(path);
  if (!address) {
    // No system call has failed here, so errno is set by hand for socketError to read.
    errno = ENAMETOOLONG;
    throw socketError("could not listen on", path);
  }
  foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw socketError("could not create a socket for", path);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0)
    throw socketError("could not bind", path);
  if (::listen(fd.get(), backlog) != 0) throw socketError("could not listen on", path);
  return fd;
}

foundation::UniqueFd acceptConnection(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return foundation::UniqueFd(fd);
    // An interrupted call or a client that gave up while queued says nothing about the listener,
    // so both retry.
    if (errno != EINTR && errno != ECONNABORTED) return {};
  }
}

foundation::UniqueFd connectUnix(const std::string& path) {
  auto address = unixAddress(path);
  if (!address) {
    errno = ENAMETOOLONG;
    throw socketError("could not connect to", path);
  }
  foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw socketError("could not create a socket for", path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0)
    throw socketError("could not connect to", path);
  return fd;
}

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a set, hence the OR with those just read.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may take only part: if 4 of 10 bytes go, the loop continues with 6. A false result
    // can therefore follow a partial write.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace posix
