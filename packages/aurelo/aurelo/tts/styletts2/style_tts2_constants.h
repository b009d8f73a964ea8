#pragma once
// The fixed numbers every StyleTTS2 piece shares: sample rates, token
// buckets, the reference mel front end, the diffusion schedule and the
// style vector layout. Immutable values; safe to share.

#include <algorithm>
#include <array>

namespace aurelo {

namespace StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
inline constexpr int tailTrimSamples = 50;
inline constexpr int defaultBertTokens = 57;
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};
// One token of the largest bucket stays free for the end marker.
inline constexpr int maxPhonemeChunkChars =
    *std::max_element(bucketTokenSizes.begin(), bucketTokenSizes.end()) - 1;

inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 1e-4;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;

inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace StyleTTS2Constants

}  // namespace aurelo
