/*
 * Turns an error's case into the text a person reads: some cases put a fixed prefix before the
 * stored message, one returns the message alone, and the rest return a fixed sentence.
 */
#include "aurelo/asr/asr_error.h"

namespace aurelo {

std::string ASRError::description() const {
  switch (case_) {
    case Case::processingFailed:
      return "ASR processing failed: " + message_;
    case Case::unsupportedPlatform:
      return message_;
    case Case::streamingConversionFailed:
      return "Streaming audio conversion failed: " + message_;
    case Case::fileAccessFailed:
      return "Failed to access audio file at " + url_.string() + ": " + message_;
    case Case::encoderInstantiationFailed:
      return "Encoder ANE program failed to instantiate: " + message_;
    case Case::notInitialized:
      return "AsrManager not initialized. Call initialize() first.";
    case Case::invalidAudioData:
      return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
    case Case::modelLoadFailed:
      return "Failed to load Parakeet CoreML models.";
    case Case::modelCompilationFailed:
      return "CoreML model compilation failed after recovery attempts.";
  }
  // Reached only if case_ holds a value outside the enumerators above; with no default label,
  // compilers can warn when a new case lacks a text.
  return message_;
}

}  // namespace aurelo
