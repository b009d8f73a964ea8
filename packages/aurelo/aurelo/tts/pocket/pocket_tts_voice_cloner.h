#pragma once
// PocketTtsVoiceCloner: turns a short recording of a speaker into a PocketTTS
// voice. The recording (1 s at least; only its first 10 s are used) goes at
// 24 kHz mono through the Mimi encoder, whose one conditioning row per 80 ms
// frame becomes the voice's audio prompt. Cloned voices are stored as raw
// little-endian float32 rows of 1024 values, with no header.
//
// Stateless; the encoder call blocks the caller until the model answers.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"
#include "coreml/ml_model.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

struct PocketTtsVoiceCloner {
  static constexpr int sampleRate = 24000;
  static constexpr int frameSize = 1920;
  static constexpr int encoderInputSamples = 240000;
  static constexpr int maxVoiceFrames = 125;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 10.0;

  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder);
  // `samples`: 24 kHz mono.
  static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const coreml::MLModel& encoder);

  // Replaces the file whole: a failed save leaves the old one.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

  // The file as 24 kHz mono; every failure becomes processingFailed
  // "Failed to load audio file: " + its description.
  static std::vector<float> loadAudio(const std::filesystem::path& audioFile);
  // frames x embDim floats, frame-major, from a [1, F, D] tensor of any strides.
  static std::vector<float> extractConditioning(const coreml::MLMultiArray& conditioning, int64_t frames,
                                                int64_t embDim);

  // Category "PocketTtsVoiceCloner".
  static const AppLogger& logger();
};

}  // namespace aurelo
