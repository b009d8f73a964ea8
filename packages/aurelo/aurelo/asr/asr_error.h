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
  static constexpr CaseText<Case> kTexts[] = {
      {Case::processingFailed, "ASR processing failed: {0}"},
      {Case::unsupportedPlatform, "{0}"},
      {Case::streamingConversionFailed, "Streaming audio conversion failed: {0}"},
      {Case::fileAccessFailed, "Failed to access audio file at {1}: {0}"},
      {Case::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: {0}"},
      {Case::notInitialized, "AsrManager not initialized. Call initialize() first."},
      {Case::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
      {Case::modelLoadFailed, "Failed to load Parakeet CoreML models."},
      {Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts."},
  };

  static ASRError processingFailed(std::string message) {
    return ASRError(Case::processingFailed, {std::move(message)});
  }
  static ASRError unsupportedPlatform(std::string message) {
    return ASRError(Case::unsupportedPlatform, {std::move(message)});
  }
  static ASRError streamingConversionFailed(std::string underlyingDescription) {
    return ASRError(Case::streamingConversionFailed, {std::move(underlyingDescription)});
  }
  static ASRError fileAccessFailed(const std::filesystem::path& url,
                                   std::string underlyingDescription) {
    ASRError error(Case::fileAccessFailed, {std::move(underlyingDescription), url.string()});
    error.url_ = url;
    return error;
  }
  static ASRError encoderInstantiationFailed(std::string message) {
    return ASRError(Case::encoderInstantiationFailed, {std::move(message)});
  }
  static ASRError notInitialized() { return ASRError(Case::notInitialized); }
  static ASRError invalidAudioData() { return ASRError(Case::invalidAudioData); }
  static ASRError modelLoadFailed() { return ASRError(Case::modelLoadFailed); }
  static ASRError modelCompilationFailed() { return ASRError(Case::modelCompilationFailed); }

  Case errorCase() const { return Case(code()); }
  // The message, or the underlying error's description; empty for the cases without one.
  const std::string& message() const { return payload(0); }
  const std::filesystem::path& url() const { return url_; }

 private:
  using CaseError::CaseError;

  std::filesystem::path url_;
};

}  // namespace aurelo
