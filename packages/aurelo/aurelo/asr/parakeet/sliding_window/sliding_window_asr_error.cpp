#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_error.h"

#include "foundation/error.h"

namespace aurelo {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  return SlidingWindowAsrError(Case::streamAlreadyExists, {}, source);
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(
    const std::exception& error) {
  return SlidingWindowAsrError(Case::audioBufferProcessingFailed, describe(error));
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::exception& error) {
  return SlidingWindowAsrError(Case::audioConversionFailed, describe(error));
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::exception& error) {
  return SlidingWindowAsrError(Case::modelProcessingFailed, describe(error));
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
  return SlidingWindowAsrError(Case::invalidConfiguration, std::move(message));
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Case::modelsNotLoaded, {});
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Case::bufferOverflow, {});
}

std::string SlidingWindowAsrError::describe(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const foundation::Error*>(&error)) return ours->description();
  return error.what();
}

std::string SlidingWindowAsrError::description() const {
  switch (case_) {
    case Case::streamAlreadyExists:
      return "A stream already exists for source: " + caseName(source_);
    case Case::audioBufferProcessingFailed:
      return "Audio buffer processing failed: " + message_;
    case Case::audioConversionFailed:
      return "Audio conversion failed: " + message_;
    case Case::modelProcessingFailed:
      return "Model processing failed: " + message_;
    case Case::invalidConfiguration:
      return "Invalid configuration: " + message_;
    case Case::modelsNotLoaded:
      return "ASR models have not been loaded";
    case Case::bufferOverflow:
      return "Audio buffer overflow occurred";
  }
  return {};
}

}  // namespace aurelo
