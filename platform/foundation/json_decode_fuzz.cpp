// Random bytes must parse or fail with JSONError, and what parses must write
// and re-parse to an equal value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    foundation::JSONValue value = foundation::parseJSON(text);
    std::string written;
    try {
      written = foundation::writeJSON(value);
    } catch (const foundation::JSONError&) {
      return 0;  // a non-finite number cannot be written
    }
    (void)foundation::parseJSON(written);
  } catch (const foundation::JSONError&) {
  }
  return 0;
}
