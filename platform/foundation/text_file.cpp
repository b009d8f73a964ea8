/*
 * Reads a file whole and hands its bytes back only if they are valid UTF-8. The three public
 * readers differ in how they open the file and whether a byte limit applies; all end in
 * checkedUTF8, which throws the same error code with one of two messages.
 */
#include "foundation/text_file.h"

#include <fcntl.h>

#include <cerrno>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unicode.h"
#include "foundation/unique_fd.h"

namespace foundation {

namespace {
// The platform's "inapplicable string encoding" read error.
constexpr int kFileReadInapplicableStringEncoding = 261;

// The encodingUndetermined text shows just the file name in curly quotes, while the other gives
// the full path.
std::string notUTF8Message(const std::filesystem::path& path, NotUTF8Text message) {
  if (message == NotUTF8Text::encodingUndetermined)
    return "The file \u201c" + path.filename().string() +
           "\u201d couldn\u2019t be opened because the text encoding of its contents can\u2019t be determined.";
  return "The file " + path.string() + " couldn't be read as UTF-8 text.";
}

// Takes the bytes by value so that valid text moves through to the caller without a copy.
std::string checkedUTF8(std::string bytes, const std::filesystem::path& path, NotUTF8Text message) {
  if (!isValidUTF8(bytes))
    throw PlatformError(domains::kSystem, kFileReadInapplicableStringEncoding, notUTF8Message(path, message));
  return bytes;
}

// The descriptor is borrowed: the caller keeps its UniqueFd alive until this returns. The path is
// used for error messages and is not opened again here.
std::string readBounded(int fd, const std::filesystem::path& path, std::size_t limit, NotUTF8Text message) {
  return checkedUTF8(readOpenFile(fd, path, limit, "a text"), path, message);
}

}  // namespace

std::string readUTF8File(const std::filesystem::path& path, NotUTF8Text message) {
  return checkedUTF8(readFile(path), path, message);
}

std::string readUTF8File(const std::filesystem::path& path, std::size_t limit, NotUTF8Text message) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
  // the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw PlatformError::fromErrno(errno, "open", path.string());
  return readBounded(fd.get(), path, limit, message);
}

std::string readRegularUTF8File(const std::filesystem::path& path, std::size_t limit, NotUTF8Text message) {
  const UniqueFd fd = openRegularFile(path);
  return readBounded(fd.get(), path, limit, message);
}

}  // namespace foundation
