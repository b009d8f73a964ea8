#pragma once
// runTool runs one system tool by absolute path to completion, with no shell,
// and hands back its exit status and everything it printed. The child
// inherits the agent's environment, current directory and standard input;
// its standard output and standard error share one pipe, so the output holds
// both in the order written. Blocks the calling thread with no time limit;
// callable from any thread. Never throws.

#include <cstdint>
#include <string>
#include <vector>

namespace stenor {

struct ToolResult {
  // The exit status; the signal number when a signal ended the child; -1 when
  // it could not be started.
  std::int32_t status = -1;
  // UTF-8 with invalid sequences replaced; the start error's text when it
  // could not be started.
  std::string output;
};

ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace stenor
