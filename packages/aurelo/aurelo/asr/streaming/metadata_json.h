#pragma once
// Readers of the numbers in a streaming model's "metadata.json": a value
// counts only when it is a JSON number with an exact integer value (a
// boolean, a string or a fraction does not), so the caller can fall back to
// its default for anything else.

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/json.h"

namespace aurelo {

std::optional<std::int64_t> exactInteger(const foundation::JSONValue* value);
// An array whose every element is an exact integer.
std::optional<std::vector<std::int64_t>> integerArray(const foundation::JSONValue* value);

}  // namespace aurelo
