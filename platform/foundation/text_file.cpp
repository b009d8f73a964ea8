#include "foundation/text_file.h"

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unicode.h"

namespace foundation {

namespace {
// The platform's "inapplicable string encoding" read error.
constexpr int kFileReadInapplicableStringEncoding = 261;

std::string notUTF8Message(const std::filesystem::path& path, NotUTF8Text message) {
  if (message == NotUTF8Text::encodingUndetermined)
    return "The file \u201c" + path.filename().string() +
           "\u201d couldn\u2019t be opened because the text encoding of its contents can\u2019t be determined.";
  return "The file " + path.string() + " couldn't be read as UTF-8 text.";
}
}  // namespace

std::string readUTF8File(const std::filesystem::path& path, NotUTF8Text message) {
  std::string bytes = readFile(path);
  if (!isValidUTF8(bytes))
    throw PlatformError(domains::kCocoa, kFileReadInapplicableStringEncoding, notUTF8Message(path, message));
  return bytes;
}

}  // namespace foundation
