/*
 * Turns an offline diarization error into user-facing text: a fixed prefix for its case plus the
 * message, or fixed text alone when no speech was found.
 */
#include "aurelo/diarizer/offline/offline_diarization_error.h"

namespace aurelo {

std::string OfflineDiarizationError::description() const {
  switch (case_) {
    case Case::modelNotLoaded: return "Model not loaded: " + message_;
    case Case::invalidConfiguration: return "Invalid configuration: " + message_;
    case Case::invalidBatchSize: return "Invalid batch size: " + message_;
    case Case::processingFailed: return "Processing failed: " + message_;
    case Case::exportFailed: return "Failed to export data: " + message_;
    case Case::noSpeechDetected: return "No speech detected in audio";
  }
  // Reached only for a value outside the enum; without a default label, compilers can warn about
  // an unhandled case.
  return {};
}

}  // namespace aurelo
