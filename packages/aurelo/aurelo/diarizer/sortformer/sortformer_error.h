#pragma once
// SortformerError: errors of the Sortformer model wrapper and diarizers.
// description() is the user-facing text: a fixed prefix and the message.

#include <string>

#include "foundation/error.h"

namespace aurelo::sortformer {

class SortformerError : public foundation::Error {
 public:
  // In declaration order; code() is the position.
  enum class Case {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(std::string m) { return SortformerError(Case::modelLoadFailed, std::move(m)); }
  static SortformerError preprocessorFailed(std::string m) { return SortformerError(Case::preprocessorFailed, std::move(m)); }
  static SortformerError inferenceFailed(std::string m) { return SortformerError(Case::inferenceFailed, std::move(m)); }
  static SortformerError invalidState(std::string m) { return SortformerError(Case::invalidState, std::move(m)); }
  static SortformerError configurationError(std::string m) { return SortformerError(Case::configurationError, std::move(m)); }
  static SortformerError insufficientChunkLength(std::string m) {
    return SortformerError(Case::insufficientChunkLength, std::move(m));
  }
  static SortformerError insufficientPredsLength(std::string m) {
    return SortformerError(Case::insufficientPredsLength, std::move(m));
  }
  static SortformerError notInitialized() { return SortformerError(Case::notInitialized); }
  static SortformerError invalidAudioData() { return SortformerError(Case::invalidAudioData); }

  Case errorCase() const noexcept { return case_; }
  const std::string& message() const noexcept { return message_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.SortformerError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  explicit SortformerError(Case c, std::string message = {}) : case_(c), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace aurelo::sortformer
