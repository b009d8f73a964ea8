#include "aurelo/shared/diarizer_error.h"

namespace aurelo {

std::string DiarizerError::description() const {
  switch (case_) {
    case Case::processingFailed: return "Processing failed: " + text_;
    case Case::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Case::modelDownloadFailed: return "Failed to download required models.";
    case Case::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Case::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Case::invalidAudioData: return "Invalid audio data provided.";
    case Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  return {};
}

}  // namespace aurelo
