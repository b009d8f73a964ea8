#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_error.h"

#include "foundation/error.h"

namespace aurelo {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  SlidingWindowAsrError error(Case::streamAlreadyExists, "A stream already exists for source: {1}",
                              {"", caseName(source)});
  error.source_ = source;
  return error;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(
    const std::exception& error) {
  return SlidingWindowAsrError(Case::audioBufferProcessingFailed, "Audio buffer processing failed: {0}",
                               {describe(error)});
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::exception& error) {
  return SlidingWindowAsrError(Case::audioConversionFailed, "Audio conversion failed: {0}", {describe(error)});
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::exception& error) {
  return SlidingWindowAsrError(Case::modelProcessingFailed, "Model processing failed: {0}", {describe(error)});
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
  return SlidingWindowAsrError(Case::invalidConfiguration, "Invalid configuration: {0}", {std::move(message)});
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Case::modelsNotLoaded, "ASR models have not been loaded");
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Case::bufferOverflow, "Audio buffer overflow occurred");
}

std::string SlidingWindowAsrError::describe(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const foundation::Error*>(&error)) return ours->description();
  return error.what();
}

}  // namespace aurelo
