// Random bytes must parse as a property list or fail with PlatformError, and
// what parses must be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/error.h"
#include "service/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const foundation::JSONValue value = service::parsePropertyList(text);
    try {
      (void)foundation::writeJSON(value);
    } catch (const foundation::JSONError&) {
      // A real that is not finite cannot be written as JSON.
    }
  } catch (const foundation::PlatformError&) {
  }
  return 0;
}
