#pragma once
// OfflineDiarizationError: what the offline diarizer's configuration check
// and every offline stage throw. description() is the user-facing text,
// the fixed text of the case followed by its message.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class OfflineDiarizationError : public foundation::Error {
 public:
  // In declaration order; code() is the position.
  enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

  static OfflineDiarizationError modelNotLoaded(std::string name) { return {Case::modelNotLoaded, std::move(name)}; }
  static OfflineDiarizationError invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, std::move(message)};
  }
  static OfflineDiarizationError invalidBatchSize(std::string message) {
    return {Case::invalidBatchSize, std::move(message)};
  }
  static OfflineDiarizationError processingFailed(std::string message) {
    return {Case::processingFailed, std::move(message)};
  }
  static OfflineDiarizationError exportFailed(std::string message) { return {Case::exportFailed, std::move(message)}; }
  static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

  Case errorCase() const noexcept { return case_; }
  // The case's text: the model's name or the message; empty for noSpeechDetected.
  const std::string& message() const noexcept { return message_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.OfflineDiarizationError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  OfflineDiarizationError(Case c, std::string message) : case_(c), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace aurelo
