#include "stenor/foundation/json_value.h"

#include <cstdio>

#include "foundation/unicode.h"

namespace stenor {

std::string prettyJSON(const JSONValue& report) {
  // Texts may carry bytes that are not UTF-8 (file names, tool output); the
  // printed document is always UTF-8, with U+FFFD for each bad sequence.
  return foundation::repairUTF8(
      foundation::writeJSON(report, {.pretty = true, .sortedKeys = true, .escapeSlashes = false}));
}

void printJSON(const JSONValue& report) {
  const std::string text = prettyJSON(report) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace stenor
