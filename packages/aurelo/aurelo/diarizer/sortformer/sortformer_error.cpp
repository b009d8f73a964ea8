/*
 * Builds an error's text by switching on its case and putting a fixed prefix before the stored
 * message; the last two cases are complete sentences and ignore the message.
 */
#include "aurelo/diarizer/sortformer/sortformer_error.h"

namespace aurelo::sortformer {

std::string SortformerError::description() const {
  switch (case_) {
    case Case::modelLoadFailed: return "Failed to load Sortformer model: " + message_;
    case Case::preprocessorFailed: return "Preprocessor failed: " + message_;
    case Case::inferenceFailed: return "Inference failed: " + message_;
    case Case::invalidState: return "Invalid state: " + message_;
    case Case::configurationError: return "Configuration error: " + message_;
    case Case::insufficientChunkLength: return "Insufficient chunk length: " + message_;
    case Case::insufficientPredsLength: return "Insufficient preds length: " + message_;
    case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Case::invalidAudioData: return "Invalid audio data provided.";
  }
  // Reached only by a value outside the listed cases; without it the function would end without
  // returning.
  return {};
}

}  // namespace aurelo::sortformer
