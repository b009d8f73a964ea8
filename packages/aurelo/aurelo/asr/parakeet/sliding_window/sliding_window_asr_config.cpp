#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_config.h"

#include <cmath>
#include <limits>
#include <string>

#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// seconds × 16000 truncated toward zero; saturated outside the 64-bit range
// (and 0 for NaN), so that no conversion is undefined.
std::int64_t truncatedSamples(double seconds) {
  const double product = seconds * double(SlidingWindowAsrConfig::kSampleRate);
  if (std::isnan(product)) return 0;
  if (product >= 9.2e18) return Limits::max();
  if (product <= -9.2e18) return Limits::min();
  return static_cast<std::int64_t>(product);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? Limits::max() : Limits::min();
  return sum;
}

void requireSeconds(const char* field, double seconds) {
  if (std::isfinite(seconds) && seconds >= 0) return;
  throw SlidingWindowAsrError::invalidConfiguration(
      std::string(field) + " must be a finite, non-negative number of seconds, got " +
      foundation::formatDouble(seconds));
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
  SlidingWindowAsrConfig config;
  config.hypothesisChunkSeconds = 1.0;
  config.confirmationThreshold = 0.8;
  return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration,
                                                      double confirmationThreshold) {
  const double half = chunkDuration * 0.5;
  SlidingWindowAsrConfig config;
  config.chunkSeconds = chunkDuration;
  config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
  config.confirmationThreshold = confirmationThreshold;
  return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& tdt) const {
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = tdt;
  return copy;
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
  return saturatingAdd(
      saturatingAdd(truncatedSamples(leftContextSeconds), truncatedSamples(chunkSeconds)),
      truncatedSamples(rightContextSeconds));
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  return ASRConfig(kSampleRate, tdtConfig.value_or(TdtConfig::defaults()), 1024, 4, true, 480000,
                   true, false);
}

void SlidingWindowAsrConfig::validate() const {
  // A window of 0 chunk samples never advances, so its schedule would spin
  // on the same audio for ever.
  requireSeconds("leftContextSeconds", leftContextSeconds);
  requireSeconds("chunkSeconds", chunkSeconds);
  requireSeconds("rightContextSeconds", rightContextSeconds);
  if (truncatedSamples(chunkSeconds) < 1)
    throw SlidingWindowAsrError::invalidConfiguration(
        "chunkSeconds must hold at least one sample, got " +
        foundation::formatDouble(chunkSeconds));
  const std::int64_t samples = windowSamples();
  if (samples <= kMaxWindowSamples) return;
  const double seconds = leftContextSeconds + chunkSeconds + rightContextSeconds;
  throw SlidingWindowAsrError::invalidConfiguration(
      "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
      foundation::formatDouble(seconds) + "s (" + std::to_string(samples) +
      " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

}  // namespace aurelo
