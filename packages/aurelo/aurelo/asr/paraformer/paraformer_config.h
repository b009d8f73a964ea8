#pragma once
// The fixed numbers of the Paraformer recogniser: feature and encoder
// widths, the encoder's bucket lengths, the decoder's fixed frame and token
// slots, the special ids, the integrate-and-fire thresholds and the input
// scale. Immutable values; safe to share.

#include <array>

namespace aurelo::ParaformerConfig {

inline constexpr int featureDim = 560;
inline constexpr int encoderDim = 512;
inline constexpr std::array<int, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
inline constexpr int decoderEncFrames = 512;
inline constexpr int decoderMaxTokens = 128;
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768;

// The first bucket of at least `frames`; 1800 past every bucket.
int pickEncoderBucket(int frames);

}  // namespace aurelo::ParaformerConfig
