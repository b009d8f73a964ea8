/*
 * Builds each DiarizerError through a named factory that fixes its Case. Only processingFailed
 * takes a text, which it moves into the error it constructs; the other factories construct from
 * the case alone and carry no detail from the caller.
 */
#include "aurelo/diarizer/diarizer_error.h"

namespace aurelo {

DiarizerError DiarizerError::processingFailed(std::string text) {
  return DiarizerError(Case::processingFailed, {std::move(text)});
}
DiarizerError DiarizerError::notInitialized() { return DiarizerError(Case::notInitialized); }
DiarizerError DiarizerError::modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
DiarizerError DiarizerError::modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
DiarizerError DiarizerError::embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
DiarizerError DiarizerError::invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
DiarizerError DiarizerError::memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
DiarizerError DiarizerError::invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

}  // namespace aurelo
