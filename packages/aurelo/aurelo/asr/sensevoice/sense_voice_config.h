#pragma once
// The fixed numbers of the SenseVoice recogniser: the feature width, the
// encoder's bucket lengths, its extra query frames, the CTC blank, the
// default language and text-normalisation ids, the input scale and the
// frame cap. Immutable values; safe to share.

#include <array>
#include <cstdint>

namespace aurelo::SenseVoiceConfig {

inline constexpr int featureDim = 560;
inline constexpr std::array<int, 5> buckets = {128, 256, 512, 1024, 1800};
inline constexpr int numQueryTokens = 4;
inline constexpr int blankId = 0;
inline constexpr int32_t defaultLanguage = 0;
inline constexpr int32_t defaultTextNorm = 15;
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768;
inline constexpr int maxFrames = 1800;

// The first bucket of at least `frames`; 1800 past every bucket.
int pickBucket(int frames);

}  // namespace aurelo::SenseVoiceConfig
