#pragma once
// ASRError: the failures of the recognisers, each with the text the user sees.
// An underlying error is kept as its description, the only part of it any
// message shows.

#include <filesystem>
#include <string>

#include "foundation/error.h"

namespace aurelo {

class ASRError : public foundation::Error {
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

  static ASRError processingFailed(std::string message) {
    return ASRError(Case::processingFailed, std::move(message));
  }
  static ASRError unsupportedPlatform(std::string message) {
    return ASRError(Case::unsupportedPlatform, std::move(message));
  }
  static ASRError streamingConversionFailed(std::string underlyingDescription) {
    return ASRError(Case::streamingConversionFailed, std::move(underlyingDescription));
  }
  static ASRError fileAccessFailed(const std::filesystem::path& url,
                                   std::string underlyingDescription) {
    return ASRError(Case::fileAccessFailed, std::move(underlyingDescription), url);
  }
  static ASRError encoderInstantiationFailed(std::string message) {
    return ASRError(Case::encoderInstantiationFailed, std::move(message));
  }
  static ASRError notInitialized() { return ASRError(Case::notInitialized, {}); }
  static ASRError invalidAudioData() { return ASRError(Case::invalidAudioData, {}); }
  static ASRError modelLoadFailed() { return ASRError(Case::modelLoadFailed, {}); }
  static ASRError modelCompilationFailed() { return ASRError(Case::modelCompilationFailed, {}); }

  Case errorCase() const { return case_; }
  // The message, or the underlying error's description; empty for the cases without one.
  const std::string& message() const { return message_; }
  const std::filesystem::path& url() const { return url_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.ASRError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  ASRError(Case c, std::string message, std::filesystem::path url = {})
      : case_(c), message_(std::move(message)), url_(std::move(url)) {}

  Case case_;
  std::string message_;
  std::filesystem::path url_;
};

}  // namespace aurelo
