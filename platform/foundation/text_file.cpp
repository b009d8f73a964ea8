#include "foundation/text_file.h"

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unicode.h"

namespace foundation {

namespace {
// The platform's "inapplicable string encoding" read error.
constexpr int kFileReadInapplicableStringEncoding = 261;
}  // namespace

std::string readUTF8File(const std::filesystem::path& path) {
  std::string bytes = readFile(path);
  if (!isValidUTF8(bytes))
    throw PlatformError(domains::kCocoa, kFileReadInapplicableStringEncoding,
                        "The file " + path.string() + " couldn't be read as UTF-8 text.");
  return bytes;
}

}  // namespace foundation
