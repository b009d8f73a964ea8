#pragma once
// Cutting a recording for an audio-capable language model: chunks of 60 to
// 90 seconds, each ending just after the quietest 20 ms window of its last
// 30 seconds, written as 16-bit PCM WAV at the recording's own rate and
// channel count.
//
// A meeting may last hours, so the recording is never held whole: one
// streaming pass measures the energy of every window, and then each chunk is
// read from the file only when it is asked for. What is held at once is one
// block of samples of at most a second and the one chunk's WAV bytes.
// A Chunks value belongs to one thread; the free functions are pure.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// Consecutive frames of a recording, one sample vector per channel.
struct SampleBlock {
  std::vector<std::vector<float>> channels;
  size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// Where the chunker reads samples from, front to back. The file reader is
// openFile's; a test may count what is handed out.
class SampleReader {
 public:
  virtual ~SampleReader() = default;
  virtual double sampleRate() const = 0;
  virtual uint32_t channelCount() const = 0;
  // The frames the recording says it has (a cut-short file may hold fewer).
  virtual int64_t length() const = 0;
  // The next at most `frames` frames; an empty block at the end. The block
  // is the caller's until it drops it.
  virtual std::shared_ptr<const SampleBlock> read(size_t frames) = 0;
  // Back to frame 0.
  virtual void rewind() = 0;
};

// A reader over the audio file at `path`; throws the audio reader's error.
std::unique_ptr<SampleReader> openFile(const std::filesystem::path& path);

// The chunks of one recording, read one at a time in order.
class Chunks {
 public:
  // Runs the energy pass. Throws the reader's errors,
  // SpikeError::noSpeechDetected for an empty recording and
  // LlamaSpeechError::runtime for samples that are not floats.
  explicit Chunks(std::unique_ptr<SampleReader> reader);

  size_t count() const { return cuts_.size() - 1; }
  // 0, each cut, then the frames read: chunk i is [cut i, cut i + 1).
  const std::vector<size_t>& cuts() const { return cuts_; }
  // The next chunk's WAV bytes, read now; absent after the last.
  std::optional<Bytes> next();

 private:
  std::unique_ptr<SampleReader> reader_;
  std::vector<size_t> cuts_;
  size_t nextChunk_ = 0;
};

// The chunks of the file at `audio`.
Chunks chunks(const std::filesystem::path& audio);

// The energy of each 20 ms window of `reader`, read from its current
// position to the end in blocks; `frames` receives the frames read.
std::vector<float> windowEnergies(SampleReader& reader, size_t window, size_t& frames);

// Frames [rangeBegin, rangeEnd) of per-channel samples as a 16-bit WAV file.
Bytes wav(const std::vector<std::vector<float>>& samples, uint32_t channels, uint32_t sampleRate, size_t rangeBegin,
          size_t rangeEnd);

// The chunk boundaries in frames for `energies` of windows of `window`
// frames: 0, each cut, then `totalFrames`.
std::vector<size_t> boundaries(const std::vector<float>& energies, size_t window, double sampleRate,
                               size_t totalFrames);

}  // namespace LlamaSpeechChunker

}  // namespace stenor
