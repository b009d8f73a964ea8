#pragma once
// Cutting a recording for an audio-capable language model: chunks of 60 to
// 90 seconds, each ending just after the quietest 20 ms window of its last
// 30 seconds, written as 16-bit PCM WAV at the recording's own rate and
// channel count. Pure apart from reading the file; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace stenor {

// Failures of speech through a language model.
class LlamaSpeechError : public foundation::Error {
 public:
  enum class Case { runtime, modelIncomplete };

  static LlamaSpeechError runtime(std::string message) { return {Case::runtime, std::move(message)}; }
  static LlamaSpeechError modelIncomplete() { return {Case::modelIncomplete, {}}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  std::string description() const override;
  std::string domain() const override { return "Stenor.LlamaSpeechError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  LlamaSpeechError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
  Case case_;
  std::string message_;
};

namespace LlamaSpeechChunker {

using Bytes = std::vector<uint8_t>;

// The WAV chunks of the file at `audio`. Throws the audio reader's error,
// SpikeError::noSpeechDetected for an empty recording.
std::vector<Bytes> chunks(const std::filesystem::path& audio);

// Frames [rangeBegin, rangeEnd) of per-channel samples as a 16-bit WAV file.
Bytes wav(const std::vector<std::vector<float>>& samples, uint32_t channels, uint32_t sampleRate, size_t rangeBegin,
          size_t rangeEnd);

// The chunk boundaries in frames for `energies` of windows of `window`
// frames: 0, each cut, then `totalFrames`.
std::vector<size_t> boundaries(const std::vector<float>& energies, size_t window, double sampleRate,
                               size_t totalFrames);

}  // namespace LlamaSpeechChunker

}  // namespace stenor
