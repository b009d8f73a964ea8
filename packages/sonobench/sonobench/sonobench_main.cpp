#include "sonobench/sonobench_main.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "aurelo/download/download_error.h"
#include "sonobench/config.h"
#include "sonobench/run.h"

namespace sonobench {

int SonobenchMain::main(int argc, char** argv) {
  std::string message;
  try {
    run(parseArguments(std::vector<std::string>(argv, argv + argc)));
    return 0;
  } catch (...) {
    message = aurelo::describe(std::current_exception());
  }
  std::string line = "sonobench: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace sonobench
