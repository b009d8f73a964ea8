#pragma once
// ASRConstants: the fixed numbers of the Parakeet recognisers.

#include <array>
#include <string_view>

namespace aurelo {

struct ASRConstants {
  ASRConstants() = delete;

  static constexpr int sampleRate = 16000;                 // samples per second of all recognition audio
  static constexpr double maxDurationSeconds = 15.0;
  static constexpr int maxModelSamples = 240000;           // 15 s at 16000 samples per second
  static constexpr double minimumAudioDurationSeconds = 0.3;
  static constexpr int melHopSize = 160;                   // samples between mel frames (10 ms)
  static constexpr int encoderSubsampling = 8;             // mel frames per encoder frame
  static constexpr int samplesPerEncoderFrame = 1280;      // 160 x 8
  static constexpr double secondsPerEncoderFrame = 0.08;   // 1280 / 16000
  static constexpr int encoderHiddenSize = 1024;
  static constexpr int decoderHiddenSize = 640;
  static constexpr int standardOverlapFrames = 25;         // encoder frames (2.0 s)
  static constexpr double highWERThreshold = 0.15;
  static constexpr float minConfidence = 0.1f;
  static constexpr float maxConfidence = 1.0f;
  // Vocabulary ids treated as punctuation when chunks are joined.
  static constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};
  // U+2581, the mark at the start of a word-initial token.
  static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";

  // Encoder frames for `samples` samples: samples / 1280 rounded up.
  static int calculateEncoderFrames(int samples);
  // Samples of the minimum audio duration at `sampleRate`, fraction dropped.
  static int minimumRequiredSamples(int sampleRate);
};

static_assert(ASRConstants::samplesPerEncoderFrame == ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
static_assert(ASRConstants::maxModelSamples == 15 * ASRConstants::sampleRate);

}  // namespace aurelo
