/*
 * Reads an entry's flag word, changes one bit and writes the word back, so its other attributes
 * survive; the recursive clear repeats this per entry.
 */
#include "support/immutable_flag.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <system_error>

namespace support {

bool setImmutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

void clearImmutableBelow(const std::filesystem::path& root) {
  setImmutable(root, false);
  std::error_code ec;
  // Passing `ec` makes a missing root or an unreadable folder end the walk without throwing.
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    setImmutable(it->path(), false);
}

}  // namespace support
