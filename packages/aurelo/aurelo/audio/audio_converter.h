#pragma once
// AudioConverter: turns any audio the engine is given (a file, a PCM buffer,
// a captured sample buffer, a plain array at some rate) into 32-bit float
// mono samples at the target rate (16,000 Hz unless chosen otherwise).
//
// Mono and stereo go through the platform converter at its highest quality
// (stereo is reduced to mono by averaging the two channels); sources of three
// or more channels take a manual path of channel averaging and linear
// interpolation. Holds no state besides its target: one caller at a time,
// every call returns a fresh array.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "audio/format.h"
#include "audio/pcm_buffer.h"
#include "audio/sample_buffer.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/error.h"

namespace aurelo {

class AudioConverterError : public foundation::Error {
 public:
  enum class Case {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  static AudioConverterError conversionFailed(std::optional<std::string> platformError) {
    return AudioConverterError(Case::conversionFailed, std::move(platformError), 0);
  }
  static AudioConverterError sampleBufferCopyFailed(int32_t status) {
    return AudioConverterError(Case::sampleBufferCopyFailed, std::nullopt, status);
  }
  static AudioConverterError of(Case c) { return AudioConverterError(c, std::nullopt, 0); }

  Case errorCase() const { return case_; }
  int32_t status() const { return status_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.AudioConverterError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  AudioConverterError(Case c, std::optional<std::string> platformError, int32_t status)
      : case_(c), platformError_(std::move(platformError)), status_(status) {}

  Case case_;
  std::optional<std::string> platformError_;
  int32_t status_;
};

class AudioConverter {
 public:
  // Absent target: Float32, 16,000 Hz, mono, non-interleaved.
  explicit AudioConverter(std::optional<audio::AudioFormat> targetFormat = std::nullopt, bool debug = false);
  AudioConverter(double sampleRate, bool debug);

  const audio::AudioFormat& targetFormat() const { return targetFormat_; }

  // The whole file, decoded at its own rate, then changed in rate in one
  // piece. The reader's errors propagate unchanged.
  std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
  // The same, from the file already open, read on from its current frame.
  std::vector<float> resampleAudioFile(audio::AudioFile& file) const;
  std::vector<float> resampleAudioFileAtPath(const std::string& path) const;
  std::vector<float> resampleBuffer(const audio::PCMBuffer& buffer) const;
  std::vector<float> resample(const std::vector<float>& samples, double sourceSampleRate) const;
  std::vector<float> resampleSampleBuffer(const audio::SampleBuffer& sampleBuffer) const;
  audio::PCMBuffer extractAVAudioPCMBuffer(const audio::SampleBuffer& sampleBuffer) const;

  // Internal steps, public so that their rules can be checked one by one.
  std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double from, double to) const;
  bool isTargetFormat(const audio::AudioFormat& format) const;
  std::vector<float> convertBuffer(const audio::PCMBuffer& buffer, const audio::AudioFormat& destination) const;
  std::vector<float> linearResample(const audio::PCMBuffer& buffer, const audio::AudioFormat& destination) const;
  std::vector<float> extractMonoFloat32(const audio::PCMBuffer& buffer) const;
  static std::vector<float> extractFloatArray(const audio::PCMBuffer& buffer);

 private:
  AppLogger logger_{"AudioConverter"};
  audio::AudioFormat targetFormat_;
  bool debug_;
};

// The engine's writer of a complete WAV image: RIFF/WAVE, 16-bit PCM, mono.
struct AudioWAV {
  // NaN samples are written as silence and take no part in the peak.
  static std::vector<uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize);
};

}  // namespace aurelo
