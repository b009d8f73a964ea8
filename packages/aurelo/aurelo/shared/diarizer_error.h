#pragma once
// DiarizerError: the diarizers' error enumeration, also thrown by the
// engine's aligned-memory routines. description() is the user-facing text.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class DiarizerError : public CaseError<DiarizerError> {
 public:
  // In declaration order; code() is the position.
  enum class Case {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  static constexpr std::string_view kDomain = "Aurelo.DiarizerError";

  static DiarizerError processingFailed(std::string text);
  static DiarizerError notInitialized();
  static DiarizerError modelDownloadFailed();
  static DiarizerError modelCompilationFailed();
  static DiarizerError embeddingExtractionFailed();
  static DiarizerError invalidAudioData();
  static DiarizerError memoryAllocationFailed();
  static DiarizerError invalidArrayBounds();

  Case errorCase() const noexcept { return Case(code()); }
  const std::string& text() const noexcept { return payload(0); }  // processingFailed's text

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
