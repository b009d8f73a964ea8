#pragma once
// CaptureAudioWriter turns microphone buffers, in whatever format the device
// delivers, into the recording: a WAVE file of 16-bit signed little-endian
// samples, mono, 16000 Hz, valid on disk at every moment (a crash leaves a
// playable file). Buffers are converted to 32-bit float mono 16 kHz first
// (channels averaged, rate changed by the streaming resampler); when the
// device's format changes mid-recording, what the old converter still holds
// is flushed into the file before the new one takes over, so the file keeps
// one format throughout.
//
// Not thread-safe: LiveAudioCapture calls it under its state lock.
// Errors: foundation::PlatformError for the file, SpikeError for conversion.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/converter.h"
#include "audio/format.h"
#include "audio/pcm_buffer.h"
#include "audio/wav_stream_writer.h"

namespace stenor {

class CaptureAudioWriter {
 public:
  // The processing format: 32-bit float, 16000 Hz, 1 channel, non-interleaved.
  static const audio::AudioFormat format;

  // Creates the file at `output`; throws the file system's error.
  explicit CaptureAudioWriter(const std::filesystem::path& output);

  // Converts and appends one buffer; nothing without an open file or for
  // an empty buffer. Throws SpikeError::socketFailed("Microphone audio format
  // could not be converted.") when no converter can be made for its format,
  // SpikeError::recorderCreationFailed when conversion fails, and the file's
  // errors.
  void write(const audio::PCMBuffer& buffer);
  // Flushes what the converter still holds into the file.
  void drain();
  // Closes the file and drops the converter; closing twice does nothing.
  void close();

  bool isOpen() const { return file_.has_value(); }
  // Frames of 16 kHz audio written so far.
  int64_t frameCount() const { return frameCount_; }

 private:
  void append(const audio::PCMBuffer& converted);

  std::optional<audio::WavStreamWriter> file_;
  std::unique_ptr<audio::Converter> converter_;
  int64_t frameCount_ = 0;
};

}  // namespace stenor
