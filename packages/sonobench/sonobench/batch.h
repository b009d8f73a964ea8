#pragma once
// The batch run: every sample of a JSON manifest transcribed one after
// another with one loaded model, each timed, and one batch-output document
// written at the end (never a partial one).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "sonobench/config.h"

namespace sonobench {

struct BatchSample {
  std::string id;
  std::string audio;  // a path, absolute or relative
  std::optional<std::string> reference;
  std::optional<std::string> category;
  std::optional<std::string> language;
  std::optional<double> durationSeconds;
};

struct BatchManifest {
  std::vector<BatchSample> samples;

  // {"samples": [...]}; unknown keys are ignored and a null optional key
  // reads as absent. Throws foundation::JSONError for a missing or null
  // required key or a value of the wrong type.
  static BatchManifest decode(const foundation::JSONValue& json);
};

// Throws SonobenchError, the manifest's read or decode error, or the
// loader's, recogniser's or file system's error; no batch output then.
void runBatch(const Config& config);

// An absolute path as it is; else the path against the current directory
// when a file exists there; else beside the manifest. Never fails.
std::filesystem::path resolveSampleAudio(const BatchSample& sample, const std::filesystem::path& relativeTo);

// The per-sample adapter-output document.
foundation::JSONObject adapterOutput(const BatchSample& sample, const Config& config, const std::string& transcript,
                                     const std::filesystem::path& audioURL, std::optional<int64_t> audioSizeBytes,
                                     double inferenceMs, double totalMs);

// One entry of "results"; `elapsedMs` is the sample's transcription time.
foundation::JSONObject batchResultEntry(const BatchSample& sample, const std::filesystem::path& audioURL,
                                        foundation::JSONObject adapterOutput, double elapsedMs);

}  // namespace sonobench
