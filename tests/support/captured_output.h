#pragma once
// Captures what a piece of code writes to standard output, for tests of
// printing code that writes to stdout itself.

#include <functional>
#include <string>

namespace support {

// Runs `body` with file descriptor 1 pointed at a temporary file and returns
// everything written to it (stdio buffers flushed before and after). Not
// thread-safe: standard output is process-wide.
std::string capturedStdout(const std::function<void()>& body);

}  // namespace support
