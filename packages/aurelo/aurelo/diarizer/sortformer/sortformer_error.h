/*
 * Pairs every failure with a static factory, which passes a case, a text template and any message
 * to the CaseError base. Callers throw what a factory returns, and handlers read it back through
 * errorCase() and message().
 */
#pragma once
// SortformerError: errors of the Sortformer model wrapper and diarizers.
// description() is the user-facing text: a fixed prefix and the message.

#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo::sortformer {

// Passes itself to CaseError as the template argument, so the shared base can work with the
// concrete error type.
class SortformerError : public CaseError<SortformerError> {
 public:
  // In declaration order; code() is the position.
  enum class Case {
    // Codes count from 0 here to 8 for invalidAudioData; a case inserted or moved changes the code
    // of those after it.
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

  static constexpr std::string_view kDomain = "Aurelo.SortformerError";

  // The message travels as payload entry 0, which {0} in the template refers to.
  static SortformerError modelLoadFailed(std::string m) {
    return SortformerError(Case::modelLoadFailed, "Failed to load Sortformer model: {0}", {std::move(m)});
  }
  static SortformerError preprocessorFailed(std::string m) {
    return SortformerError(Case::preprocessorFailed, "Preprocessor failed: {0}", {std::move(m)});
  }
  static SortformerError inferenceFailed(std::string m) {
    return SortformerError(Case::inferenceFailed, "Inference failed: {0}", {std::move(m)});
  }
  static SortformerError invalidState(std::string m) {
    return SortformerError(Case::invalidState, "Invalid state: {0}", {std::move(m)});
  }
  static SortformerError configurationError(std::string m) {
    return SortformerError(Case::configurationError, "Configuration error: {0}", {std::move(m)});
  }
  static SortformerError insufficientChunkLength(std::string m) {
    return SortformerError(Case::insufficientChunkLength, "Insufficient chunk length: {0}", {std::move(m)});
  }
  static SortformerError insufficientPredsLength(std::string m) {
    return SortformerError(Case::insufficientPredsLength, "Insufficient preds length: {0}", {std::move(m)});
  }
  // Takes no message, so the template has no placeholder and no payload is passed.
  static SortformerError notInitialized() {
    return SortformerError(Case::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.");
  }
  static SortformerError invalidAudioData() {
    return SortformerError(Case::invalidAudioData, "Invalid audio data provided.");
  }

  // The cast is valid because code() is the enumerator's own value.
  Case errorCase() const noexcept { return Case(code()); }
  const std::string& message() const noexcept { return payload(0); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo::sortformer
