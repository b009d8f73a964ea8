/*
 * Represents each failure as a case, a text template and a list of payload strings, all handed to
 * the CaseError base. Callers build errors through the static factories, since the inherited
 * constructors are named in the private section. Numbers in the template braces are positions in
 * the payload list, so the two must be changed together. Only the file access case also keeps a
 * path as a member.
 */
#pragma once
// ASRError: the failures of the recognisers, each with the text the user sees.
// An underlying error is kept as its description, the only part of it any
// message shows.

#include <filesystem>
#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class ASRError : public CaseError<ASRError> {
 public:
  enum class Case {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static constexpr std::string_view kDomain = "Aurelo.ASRError";

  static ASRError processingFailed(std::string message) {
    return ASRError(Case::processingFailed, "ASR processing failed: {0}", {std::move(message)});
  }
  static ASRError unsupportedPlatform(std::string message) {
    // The message is the entire text, yet it still goes in as payload 0 so that message() finds it
    // there.
    return ASRError(Case::unsupportedPlatform, "{0}", {std::move(message)});
  }
  static ASRError streamingConversionFailed(std::string underlyingDescription) {
    return ASRError(Case::streamingConversionFailed, "Streaming audio conversion failed: {0}",
                    {std::move(underlyingDescription)});
  }
  static ASRError fileAccessFailed(const std::filesystem::path& url,
                                   std::string underlyingDescription) {
    // The description stays at payload 0, where message() reads it, although the path comes first
    // in the text; hence {1} before {0}. For "/tmp/a.wav" and "gone" the text ends "at /tmp/a.wav:
    // gone".
    ASRError error(Case::fileAccessFailed, "Failed to access audio file at {1}: {0}",
                   {std::move(underlyingDescription), url.string()});
    // Set after construction because the inherited constructor knows nothing of this member.
    error.url_ = url;
    return error;
  }
  static ASRError encoderInstantiationFailed(std::string message) {
    return ASRError(Case::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: {0}",
                    {std::move(message)});
  }
  static ASRError notInitialized() {
    return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
  }
  static ASRError invalidAudioData() {
    return ASRError(Case::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
  }
  static ASRError modelLoadFailed() {
    return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models.");
  }
  static ASRError modelCompilationFailed() {
    return ASRError(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
  }

  // Casts the base's code back to the enumeration, so the code must be the numeric value of a
  // Case.
  Case errorCase() const { return Case(code()); }
  // The message, or the underlying error's description; empty for the cases without one.
  const std::string& message() const { return payload(0); }
  // An empty path for errors not made by fileAccessFailed.
  const std::filesystem::path& url() const { return url_; }

 private:
  using CaseError::CaseError;

  std::filesystem::path url_;
};

}  // namespace aurelo
