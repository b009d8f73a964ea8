#pragma once
// Reading a file that must hold UTF-8 text, such as a tool's output file.

#include <cstddef>
#include <filesystem>
#include <string>

namespace foundation {

// Which of the platform's two texts a file that is not UTF-8 is reported with.
enum class NotUTF8Text {
  // "The file <path> couldn't be read as UTF-8 text."
  couldNotReadAsUTF8,
  // "The file “<name>” couldn’t be opened because the text encoding of its
  // contents can’t be determined."
  encodingUndetermined,
};

// The whole file, checked to be valid UTF-8. Throws PlatformError: readFile's
// errors, or code 261 with the chosen text when the bytes are not UTF-8.
std::string readUTF8File(const std::filesystem::path& path,
                         NotUTF8Text message = NotUTF8Text::couldNotReadAsUTF8);

// The same, read no further than `limit` bytes: a file that holds more, or
// one without end such as /dev/zero, throws PlatformError code 263 naming it
// and the limit.
std::string readUTF8File(const std::filesystem::path& path, std::size_t limit, NotUTF8Text message);

// The same, and only from a regular file (links followed): a FIFO, a device
// or a folder throws PlatformError code 256 naming it, without blocking on
// the open.
std::string readRegularUTF8File(const std::filesystem::path& path, std::size_t limit, NotUTF8Text message);

}  // namespace foundation
