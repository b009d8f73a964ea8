/*
 * Turns parsed JSON numbers into exact 64-bit integers, or into nothing when the value is absent,
 * of another type or not whole. The array reader passes each element through the scalar reader, so
 * both accept the same numbers.
 */
#include "aurelo/asr/streaming/metadata_json.h"

#include <cmath>

namespace aurelo {

using foundation::JSONValue;

std::optional<std::int64_t> exactInteger(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::int64_t* i = value->asInt()) return *i;
  if (const double* d = value->asDouble()) {
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // The range test has to come first, as converting a double that does not fit is undefined
      // behaviour.
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> integerArray(const JSONValue* value) {
  if (value == nullptr || value->asArray() == nullptr) return std::nullopt;
  std::vector<std::int64_t> result;
  for (const JSONValue& element : *value->asArray()) {
    std::optional<std::int64_t> i = exactInteger(&element);
    // One bad element rejects the whole array: [1, 2.5] gives nothing, not [1]. An empty array
    // gives an empty vector.
    if (!i) return std::nullopt;
    result.push_back(*i);
  }
  return result;
}

}  // namespace aurelo
