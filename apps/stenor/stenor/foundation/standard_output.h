#pragma once
// The agent's command-line output: whole lines on standard output, flushed
// at once so a caller reading the pipe sees each line when it is written.
// What a command prints is its result, so a write that fails (a full disk,
// a closed pipe) throws PlatformError "write standard output: <reason>"
// instead of passing for success.

#include <string_view>

namespace stenor {

// Writes `text` and one newline to standard output and flushes it.
void printLine(std::string_view text);

// Writes `text` as it is (no newline added) and flushes it.
void printText(std::string_view text);

}  // namespace stenor
