#pragma once
// SlidingWindowAsrError: the failures of the live recogniser and the live
// recognition session, each with the text the user sees. A wrapped error is
// kept as its description, the only part of it any message shows.

#include <exception>
#include <string>

#include "aurelo/audio/audio_sample_source.h"
#include "foundation/error.h"

namespace aurelo {

class SlidingWindowAsrError : public foundation::Error {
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

  Case errorCase() const { return case_; }
  AudioSource source() const { return source_; }  // streamAlreadyExists only
  // The message, or the wrapped error's description; empty for the cases without one.
  const std::string& message() const { return message_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.SlidingWindowAsrError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  SlidingWindowAsrError(Case c, std::string message, AudioSource source = AudioSource::microphone)
      : case_(c), message_(std::move(message)), source_(source) {}

  Case case_;
  std::string message_;
  AudioSource source_;
};

}  // namespace aurelo
