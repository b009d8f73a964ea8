#pragma once
// The engine's one rule for audio on its way to a model: every sample must
// be a finite number no larger in magnitude than kMaxSampleMagnitude. One
// NaN or infinity, or one sample so large that its square overflows, spreads
// through a front end's running statistics or a recurrent state and spoils
// every later result of the stream, so each model intake (the recognisers,
// the voice activity detector, the diarizers) refuses such audio whole,
// before it buffers or computes anything of it, with its own component's
// processing error carrying kNonFiniteSamplesMessage. The stream then goes
// on as if the refused audio had never come.
//
// The bound is a million times full scale: hot or clipped float recordings
// reach a few times full scale, and even 16-bit values passed unscaled stay
// under 32768, while the square of a sample at the bound summed over an
// hour of frames (1e12 x 6e7) stays far inside single precision (3.4e38).
//
//   requireFiniteSamples(samples, &ASRError::processingFailed);
//
// Pure functions; any thread.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace aurelo {

inline constexpr const char* kNonFiniteSamplesMessage =
    "audio holds samples that are not finite numbers or are out of range";
inline constexpr float kMaxSampleMagnitude = 1.0e6f;

// Every value finite (any magnitude): for model states and outputs.
bool allSamplesFinite(std::span<const float> samples) noexcept;

// Every sample finite and within kMaxSampleMagnitude: for audio.
bool allSamplesInRange(std::span<const float> samples) noexcept;

// Throws makeError(kNonFiniteSamplesMessage) unless every sample is finite
// and within range.
template <typename MakeError>
void requireFiniteSamples(std::span<const float> samples, MakeError makeError) {
  if (!allSamplesInRange(samples)) throw makeError(std::string(kNonFiniteSamplesMessage));
}

// The same over a source read in blocks (any type with sampleCount() and
// copySamples(destination, offset, count)), for recordings too long to hold.
template <typename Source, typename MakeError>
void requireFiniteSource(const Source& source, MakeError makeError) {
  constexpr std::ptrdiff_t kBlock = std::ptrdiff_t(1) << 16;
  const std::ptrdiff_t total = source.sampleCount();
  std::vector<float> block(static_cast<size_t>(std::min(kBlock, std::max<std::ptrdiff_t>(total, 0))));
  for (std::ptrdiff_t at = 0; at < total; at += kBlock) {
    const std::ptrdiff_t count = std::min(kBlock, total - at);
    source.copySamples(block.data(), at, count);
    requireFiniteSamples(std::span<const float>(block.data(), static_cast<size_t>(count)), makeError);
  }
}

}  // namespace aurelo
