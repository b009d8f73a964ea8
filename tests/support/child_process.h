#pragma once
// Runs a program as a child for a test: arguments, extra environment, both
// output streams captured, and its exit status or signal.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace support {

struct ChildResult {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string standardOutput;
  std::string standardError;
};

using Environment = std::map<std::string, std::string>;

// A started child whose output is collected by wait().
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& extraEnvironment = {});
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

ChildResult runChild(const std::vector<std::string>& argv, const Environment& extraEnvironment = {});

}  // namespace support
