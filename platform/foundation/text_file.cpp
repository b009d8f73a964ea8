#include "foundation/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unicode.h"
#include "foundation/unique_fd.h"

namespace foundation {

namespace {
// The platform's "inapplicable string encoding" and "too large" read errors.
constexpr int kFileReadInapplicableStringEncoding = 261;
constexpr int kFileReadTooLarge = 263;

std::string notUTF8Message(const std::filesystem::path& path, NotUTF8Text message) {
  if (message == NotUTF8Text::encodingUndetermined)
    return "The file \u201c" + path.filename().string() +
           "\u201d couldn\u2019t be opened because the text encoding of its contents can\u2019t be determined.";
  return "The file " + path.string() + " couldn't be read as UTF-8 text.";
}

std::string checkedUTF8(std::string bytes, const std::filesystem::path& path, NotUTF8Text message) {
  if (!isValidUTF8(bytes))
    throw PlatformError(domains::kSystem, kFileReadInapplicableStringEncoding, notUTF8Message(path, message));
  return bytes;
}

std::string readBounded(int fd, const std::filesystem::path& path, std::size_t limit, NotUTF8Text message) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "read", path.string());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) {
      throw PlatformError(domains::kSystem, kFileReadTooLarge,
                          "The file " + path.string() + " holds more than the " + std::to_string(limit) +
                              " bytes a text may have.");
    }
  }
  return checkedUTF8(std::move(out), path, message);
}

}  // namespace

std::string readUTF8File(const std::filesystem::path& path, NotUTF8Text message) {
  return checkedUTF8(readFile(path), path, message);
}

std::string readUTF8File(const std::filesystem::path& path, std::size_t limit, NotUTF8Text message) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw PlatformError::fromErrno(errno, "open", path.string());
  return readBounded(fd.get(), path, limit, message);
}

std::string readRegularUTF8File(const std::filesystem::path& path, std::size_t limit, NotUTF8Text message) {
  const UniqueFd fd = openRegularFile(path);
  return readBounded(fd.get(), path, limit, message);
}

}  // namespace foundation
