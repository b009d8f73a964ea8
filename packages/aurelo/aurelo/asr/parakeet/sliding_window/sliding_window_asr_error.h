#pragma once
// SlidingWindowAsrError: the failures of the live recogniser and the live
// recognition session, each with the text the user sees. A wrapped error is
// kept as its description, the only part of it any message shows.

#include <exception>
#include <string>
#include <string_view>

#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/shared/case_error.h"

namespace aurelo {

class SlidingWindowAsrError : public CaseError<SlidingWindowAsrError> {
 public:
  enum class Case {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  // Payload: {0} the message or the wrapped error's description, {1} the source.
  static constexpr std::string_view kDomain = "Aurelo.SlidingWindowAsrError";

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  static SlidingWindowAsrError audioBufferProcessingFailed(const std::exception& error);
  static SlidingWindowAsrError audioConversionFailed(const std::exception& error);
  static SlidingWindowAsrError modelProcessingFailed(const std::exception& error);
  static SlidingWindowAsrError invalidConfiguration(std::string message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  // The description of any error: its user-facing text for our own errors,
  // what() for the rest.
  static std::string describe(const std::exception& error);

  Case errorCase() const { return Case(code()); }
  AudioSource source() const { return source_; }  // streamAlreadyExists only
  // The message, or the wrapped error's description; empty for the cases without one.
  const std::string& message() const { return payload(0); }

 private:
  using CaseError::CaseError;

  AudioSource source_ = AudioSource::microphone;
};

}  // namespace aurelo
