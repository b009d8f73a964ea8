#pragma once
// The agent's JSON value and its command-line report printer.

#include <optional>
#include <string>

#include "foundation/json.h"

namespace stenor {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

// `value` as JSON, or null when it is absent.
template <typename T>
JSONValue orNull(const std::optional<T>& value) {
  return value ? JSONValue(*value) : JSONValue(nullptr);
}

// Writes `report` to standard output pretty-printed, keys sorted, "/" not
// escaped, invalid UTF-8 replaced by U+FFFD, followed by one newline. Throws JSONError (nothing printed) when
// the report holds a non-finite number.
void printJSON(const JSONValue& report);

// The text printJSON writes, without the newline.
std::string prettyJSON(const JSONValue& report);

}  // namespace stenor
