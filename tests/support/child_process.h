#pragma once
// Runs a program as a child for a test: arguments, extra environment, both
// output streams captured, and its exit status or signal.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace support {

struct ChildResult {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  // Peak resident memory of the child and the descendants it waited for:
  // from runChild the child's own; from Child::wait it also counts the pages
  // of the test process the child carried until its exec.
  long maxResidentKiB = 0;
  std::string standardOutput;
  std::string standardError;
};

using Environment = std::map<std::string, std::string>;

// A started child whose output is collected by wait().
class Child {
 public:
  // Starts `executable`, or argv[0] when it is empty.
  Child(const std::vector<std::string>& argv, const Environment& extraEnvironment = {},
        const std::filesystem::path& executable = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  ChildResult wait();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool waited_ = false;
};

// Runs argv[0] (a path) to its end, measured by the peak_memory program.
ChildResult runChild(const std::vector<std::string>& argv, const Environment& extraEnvironment = {});

// The same run in the shape whole-program tests use.
struct ProgramRun {
  int exitStatus = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `program` with `arguments` as its whole argv (argv[0] included), standard
// input from /dev/null, and waits for it. Throws std::runtime_error when the
// program cannot be started.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace support
