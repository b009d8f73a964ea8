/*
 * Builds each diarizer error from its case and its user-facing text. The case sets the numeric
 * code, 0 to 7 in declaration order, so reordering the enum changes the codes. Texts are held as
 * views, which is sound here because they are literals.
 */
#include "aurelo/shared/diarizer_error.h"

namespace aurelo {

// The one case with a payload: processingFailed("x") reads "Processing failed: x", and text()
// gives back "x".
DiarizerError DiarizerError::processingFailed(std::string text) {
  return DiarizerError(Case::processingFailed, "Processing failed: {0}", {std::move(text)});
}

DiarizerError DiarizerError::notInitialized() {
  return DiarizerError(Case::notInitialized, "Diarization system not initialized. Call initialize() first.");
}

DiarizerError DiarizerError::modelDownloadFailed() {
  return DiarizerError(Case::modelDownloadFailed, "Failed to download required models.");
}

DiarizerError DiarizerError::modelCompilationFailed() {
  return DiarizerError(Case::modelCompilationFailed, "Failed to compile CoreML models.");
}

DiarizerError DiarizerError::embeddingExtractionFailed() {
  return DiarizerError(Case::embeddingExtractionFailed, "Failed to extract speaker embedding from audio.");
}

DiarizerError DiarizerError::invalidAudioData() {
  return DiarizerError(Case::invalidAudioData, "Invalid audio data provided.");
}

DiarizerError DiarizerError::memoryAllocationFailed() {
  return DiarizerError(Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
}

DiarizerError DiarizerError::invalidArrayBounds() {
  return DiarizerError(Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
}

}  // namespace aurelo
