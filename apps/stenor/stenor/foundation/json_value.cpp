#include "stenor/foundation/json_value.h"

#include <cstdio>

namespace stenor {

std::string prettyJSON(const JSONValue& report) {
  return foundation::writeJSON(report, {.pretty = true, .sortedKeys = true, .escapeSlashes = false});
}

void printJSON(const JSONValue& report) {
  const std::string text = prettyJSON(report) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace stenor
