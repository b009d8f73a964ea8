/*
 * Puts the sound system's status code into the error's readable text.
 */
#include "stenor/dictation/capture_engine.h"

namespace stenor {

std::string MicrophoneActivationError::description() const {
  return "Microphone could not be activated (PulseAudio error " + std::to_string(status_) + ").";
}

}  // namespace stenor
