#include "stenor/foundation/json_value.h"

#include "foundation/unicode.h"
#include "stenor/foundation/standard_output.h"

namespace stenor {

std::string prettyJSON(const JSONValue& report) {
  // Texts may carry bytes that are not UTF-8 (file names, tool output); the
  // printed document is always UTF-8, with U+FFFD for each bad sequence.
  return foundation::repairUTF8(
      foundation::writeJSON(report, {.pretty = true, .sortedKeys = true, .escapeSlashes = false}));
}

void printJSON(const JSONValue& report) {
  printLine(prettyJSON(report));
}

}  // namespace stenor
