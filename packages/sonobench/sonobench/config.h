#pragma once
// The run configuration of sonobench, read once from the command line, and
// the program's own errors.
//
// Options come only as "--name value" pairs; values are taken as they stand
// (even one that looks like an option) and a repeated option overwrites the
// earlier one. Paths become absolute against the current directory.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace sonobench {

struct Config {
  std::optional<std::filesystem::path> audioURL;
  std::optional<std::filesystem::path> outputURL;
  std::optional<std::filesystem::path> adapterOutputURL;
  std::optional<std::filesystem::path> wordTimingsURL;
  std::optional<std::filesystem::path> batchManifestURL;
  std::optional<std::filesystem::path> batchOutputURL;
  // Only written into the adapter output; never passed to the recogniser.
  std::optional<std::string> language;
  std::optional<std::string> sessionId;
  // The model folder alone decides which model is loaded.
  std::optional<std::filesystem::path> modelDirectoryURL;
  // Labels copied into the JSON outputs.
  std::string modelId = "sonhaus-parakeet-tdt-0.6b-v3-coreml";
  std::string runtimeId = "Aurelo";
  std::string modelFamily = "NVIDIA Parakeet";
};

class SonobenchError : public foundation::Error {
 public:
  enum class Case {
    missingValue,
    missingAudio,
    invalidBatchManifest,
    unknownArgument,
    missingOutput,
    missingBatchOutput,
    realAureloEmptyTranscript,
  };

  static SonobenchError missingValue(std::string option) { return {Case::missingValue, std::move(option)}; }
  static SonobenchError missingAudio(const std::filesystem::path& url) { return {Case::missingAudio, url.string()}; }
  static SonobenchError invalidBatchManifest(const std::filesystem::path& url) {
    return {Case::invalidBatchManifest, url.string()};
  }
  static SonobenchError unknownArgument(std::string argument) { return {Case::unknownArgument, std::move(argument)}; }
  static SonobenchError missingOutput() { return {Case::missingOutput, {}}; }
  static SonobenchError missingBatchOutput() { return {Case::missingBatchOutput, {}}; }
  static SonobenchError realAureloEmptyTranscript() { return {Case::realAureloEmptyTranscript, {}}; }

  Case errorCase() const { return case_; }
  // The option name, the path or the argument; empty for the other cases.
  const std::string& payload() const { return payload_; }
  std::string description() const override;
  std::string domain() const override { return "Sonobench.SonobenchError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  SonobenchError(Case c, std::string payload) : case_(c), payload_(std::move(payload)) {}
  Case case_;
  std::string payload_;
};

// The whole argument vector, program path first. Throws SonobenchError.
Config parseArguments(const std::vector<std::string>& arguments);

// `path` as given, made absolute against the current directory.
std::filesystem::path fileURL(const std::string& path);

}  // namespace sonobench
