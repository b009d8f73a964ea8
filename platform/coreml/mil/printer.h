#pragma once
// Prints a syntax tree as model.mil text that `parseProgram` reads back to
// the same tree: the compiler's layout (one statement a line), arguments and
// attributes sorted by name, floats as C99 hexadecimal.

#include <string>

#include "coreml/mil/syntax.h"

namespace coreml::mil {

// `bareScalars` spells rank-0 types as their dtype ("int32(1)", the
// program(1.3) form) rather than as rank-0 tensors ("tensor<int32, []>(1)").
// Throws MilError for a string holding a control character other than tab
// and newline, which model.mil cannot spell.
std::string printProgram(const ProgramSyntax& program, bool bareScalars);

}  // namespace coreml::mil
