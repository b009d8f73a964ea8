#include "sonobench/sonobench_main.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/download/download_error.h"
#include "sonobench/config.h"
#include "sonobench/run.h"

namespace sonobench {

int SonobenchMain::main(int argc, char** argv) {
  // What runs killed mid-file left in the temporary folder (a long file's samples).
  aurelo::AudioSourceFactory::removeAbandonedSampleFiles();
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
