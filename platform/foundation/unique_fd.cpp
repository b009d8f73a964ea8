/*
 * Closes the old descriptor on replacement or destruction; a move empties its source first,
 * leaving one owner.
 */
#include "foundation/unique_fd.h"

#include <unistd.h>

namespace foundation {

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace foundation
