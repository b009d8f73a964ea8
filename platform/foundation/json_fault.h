#pragma once
// Where and why a JSON text cannot be read, said in our words for the
// error a user sees: "unexpected character “x” at line 2, column 5". Lines
// and columns count from 1, columns in characters. Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace foundation {

// The fault at byte `offset` (from 0) of `text`; an offset at or past the
// end means the text ended too early.
std::string describeJSONFault(std::string_view text, std::size_t offset);

// The first number of `text`, outside strings, too large for a double
// (1e400), described with its position; absent when there is none.
std::optional<std::string> describeOverflowingNumber(std::string_view text);

// The error for a text the JSON library refused: the platform's "not in the
// correct format" text with the fault at `offset` (from 0), or, with no
// offset (the library refused a number past the syntax), the number too
// large for a double.
JSONError jsonReadError(std::string_view text, std::optional<std::size_t> offset);

}  // namespace foundation
