#pragma once
// The agent's command-line output: whole lines on standard output, flushed
// at once so a caller reading the pipe sees each line when it is written.

#include <string_view>

namespace stenor {

// Writes `text` and one newline to standard output and flushes it.
void printLine(std::string_view text);

// Writes `text` as it is (no newline added) and flushes it.
void printText(std::string_view text);

}  // namespace stenor
