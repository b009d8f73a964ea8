#pragma once
// Runs a program as a child process and collects what it printed. For tests
// of whole programs (usage text, exit statuses, failure lines).

#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct ProgramRun {
  int exitStatus = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `program` with `arguments` (argv[0] is the program's path), standard
// input from /dev/null, and waits for it. Throws std::runtime_error when the
// program cannot be started.
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments);

}  // namespace support
