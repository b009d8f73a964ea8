/*
 * Turns the command line into a Config and gives the program's errors their wording.
 * parseArguments() walks the arguments in pairs, picks the field that a name stands for, then
 * stores the value, passing paths through fileURL().
 */
#include "sonobench/config.h"

namespace sonobench {

namespace fs = std::filesystem;

std::string SonobenchError::description() const {
  switch (case_) {
    case Case::missingValue:
      return "missing value for " + payload_;
    case Case::missingAudio:
      return "audio file does not exist: " + payload_;
    case Case::invalidBatchManifest:
      return "invalid batch manifest: " + payload_;
    case Case::unknownArgument:
      return "unknown argument " + payload_;
    case Case::missingOutput:
      return "missing --output";
    case Case::missingBatchOutput:
      return "missing --batch-output";
    case Case::realAureloEmptyTranscript:
      return "real Aurelo execution returned an empty transcript";
  }
  return {};
}

// Joins without normalising, so "../m" keeps its ".." after the current directory. The file need
// not exist.
fs::path fileURL(const std::string& path) {
  fs::path given(path);
  if (given.is_absolute()) return given;
  return fs::current_path() / given;
}

Config parseArguments(const std::vector<std::string>& arguments) {
  Config config;
  // Starts past the program path and steps over name and value together, so a value is not
  // examined as an option name.
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    // Exactly one of these three ends up set for a known name, which is why the final else below
    // can write through `label` unchecked.
    std::optional<fs::path>* url = nullptr;
    std::optional<std::string>* text = nullptr;
    std::string* label = nullptr;
    if (name == "--audio") url = &config.audioURL;
    else if (name == "--output") url = &config.outputURL;
    else if (name == "--adapter-output") url = &config.adapterOutputURL;
    else if (name == "--word-timings") url = &config.wordTimingsURL;
    else if (name == "--batch-manifest") url = &config.batchManifestURL;
    else if (name == "--batch-output") url = &config.batchOutputURL;
    else if (name == "--model-path") url = &config.modelDirectoryURL;
    else if (name == "--language") text = &config.language;
    else if (name == "--session-id") text = &config.sessionId;
    else if (name == "--model-id") label = &config.modelId;
    else throw SonobenchError::unknownArgument(name);

    // Checked after the name is matched, so a lone "--bogus" is reported as unknown, not as
    // lacking a value.
    if (i + 1 >= arguments.size()) throw SonobenchError::missingValue(name);
    const std::string& value = arguments[i + 1];
    if (url) *url = fileURL(value);
    else if (text) *text = value;
    else *label = value;
  }
  return config;
}

}  // namespace sonobench
