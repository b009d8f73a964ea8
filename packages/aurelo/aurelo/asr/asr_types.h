#pragma once
// The recognition result of the batch recogniser and its per-token timings.
// Plain values: copied freely, owned by whoever holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/shared/asr_performance_metrics.h"

namespace aurelo {

// One emitted token.
struct TokenTiming {
  std::string token;    // text, the word-boundary mark turned into a leading space
  std::int64_t tokenId = 0;
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;
  float confidence = 0;

  friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;        // seconds of audio
  double processingTime = 0;  // seconds
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  // Seconds of audio per second of processing, in 32-bit floats.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

}  // namespace aurelo
