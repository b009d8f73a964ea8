#pragma once
// DiarizerError: the diarizers' error enumeration, also thrown by the
// engine's aligned-memory routines. description() is the user-facing text.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class DiarizerError : public foundation::Error {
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

  static DiarizerError processingFailed(std::string text) { return DiarizerError(Case::processingFailed, std::move(text)); }
  static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized); }
  static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
  static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
  static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
  static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
  static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

  Case errorCase() const noexcept { return case_; }
  const std::string& text() const noexcept { return text_; }  // processingFailed's text

  std::string description() const override;
  std::string domain() const override { return "Aurelo.DiarizerError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  explicit DiarizerError(Case c, std::string text = {}) : case_(c), text_(std::move(text)) {}

  Case case_;
  std::string text_;
};

}  // namespace aurelo
