/*
 * Turns an error case into its sentence; only modelProcessingFailed adds the text it carries,
 * after a fixed prefix.
 */
#include "aurelo/vad/vad_error.h"

namespace aurelo {

std::string VadError::description() const {
  switch (case_) {
    case Case::modelProcessingFailed:
      return "Model processing failed: " + text_;
    case Case::notInitialized:
      return "VAD system not initialized";
    case Case::modelLoadingFailed:
      return "Failed to load VAD model";
  }
  return {};
}

}  // namespace aurelo
