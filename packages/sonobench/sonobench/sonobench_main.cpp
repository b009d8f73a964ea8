/*
 * Runs the command line from arguments to exit status. A lone help flag is answered at once;
 * otherwise leftover sample files are removed, the arguments are parsed and run does the work.
 * Whatever is thrown on the way ends in one place, where it becomes a single line on standard
 * error and status 1.
 */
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
namespace {

// The program test looks for a line break, two spaces, the option and " <", so new options need
// the same layout.
constexpr const char* kUsage =
    "usage: sonobench --audio <file> --output <file> [option <value>]...\n"
    "       sonobench --batch-manifest <file> --batch-output <file> [option <value>]...\n"
    "  --audio <file>            the audio file to transcribe\n"
    "  --output <file>           the plain-text transcript to write\n"
    "  --word-timings <file>     also write the timed transcript (word times in milliseconds)\n"
    "  --adapter-output <file>   also write the adapter-output JSON document\n"
    "  --batch-manifest <file>   transcribe every sample of this JSON manifest instead\n"
    "  --batch-output <file>     the batch-output JSON document of a manifest run\n"
    "  --model-path <folder>     the Parakeet model folder to load\n"
    "  --model-id <id>           the model label written into the JSON outputs\n"
    "  --language <code>         the language label written into the adapter output\n"
    "  --session-id <id>         the session label of the adapter output (default: the audio file's name)\n";

}  // namespace

int SonobenchMain::main(int argc, char** argv) {
  // Help counts just as the sole argument; next to others it reaches parseArguments, which rejects
  // it as unknown.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  // What runs killed mid-file left in the temporary folder (a long file's samples).
  aurelo::AudioSourceFactory::removeAbandonedSampleFiles();
  std::string message;
  try {
    // The vector includes the program name at index 0.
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
