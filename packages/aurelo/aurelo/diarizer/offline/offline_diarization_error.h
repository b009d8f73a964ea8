#pragma once
// OfflineDiarizationError: what the offline diarizer's configuration check
// and every offline stage throw. description() is the user-facing text,
// the fixed text of the case followed by its message.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class OfflineDiarizationError : public CaseError<OfflineDiarizationError> {
 public:
  // In declaration order; code() is the position.
  enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

  static constexpr std::string_view kDomain = "Aurelo.OfflineDiarizationError";

  static OfflineDiarizationError modelNotLoaded(std::string name) {
    return OfflineDiarizationError(Case::modelNotLoaded, "Model not loaded: {0}", {std::move(name)});
  }
  static OfflineDiarizationError invalidConfiguration(std::string message) {
    return OfflineDiarizationError(Case::invalidConfiguration, "Invalid configuration: {0}", {std::move(message)});
  }
  static OfflineDiarizationError invalidBatchSize(std::string message) {
    return OfflineDiarizationError(Case::invalidBatchSize, "Invalid batch size: {0}", {std::move(message)});
  }
  static OfflineDiarizationError processingFailed(std::string message) {
    return OfflineDiarizationError(Case::processingFailed, "Processing failed: {0}", {std::move(message)});
  }
  static OfflineDiarizationError exportFailed(std::string message) {
    return OfflineDiarizationError(Case::exportFailed, "Failed to export data: {0}", {std::move(message)});
  }
  static OfflineDiarizationError noSpeechDetected() {
    return OfflineDiarizationError(Case::noSpeechDetected, "No speech detected in audio");
  }

  Case errorCase() const noexcept { return Case(code()); }
  // The case's text: the model's name or the message; empty for noSpeechDetected.
  const std::string& message() const noexcept { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
