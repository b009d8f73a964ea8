#pragma once
// Lets GoogleTest print a JSONValue as its compact JSON text, so a failed
// comparison shows the documents instead of their bytes.

#include <ostream>

#include "foundation/json.h"

namespace foundation {

inline void PrintTo(const JSONValue& value, std::ostream* out) {
  try {
    *out << writeJSON(value, {.escapeSlashes = false});
  } catch (const JSONError&) {
    *out << "<unwritable JSON>";
  }
}

}  // namespace foundation
