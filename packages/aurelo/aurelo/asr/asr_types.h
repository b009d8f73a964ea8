#pragma once
// The values every recogniser takes and returns: the batch recogniser's
// settings (ASRConfig), one transcription (ASRResult) with its per-token
// timings (TokenTiming), and per-word timings derived from them (WordTiming,
// buildWordTimings). Plain values: copied freely, owned by whoever holds
// them, safe to hand from one thread to another.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/asr/parakeet/tdt_config.h"
#include "aurelo/shared/asr_performance_metrics.h"
#include "foundation/json.h"

namespace aurelo {

struct ASRConfig {
  std::int64_t sampleRate = 16000;  // Hz; base of the minimum length and of durations
  TdtConfig tdtConfig;
  std::int64_t encoderHiddenSize = 1024;  // replaced by the loaded generation's width when decoding
  std::int64_t parallelChunkConcurrency = 4;  // chunk workers for long audio; at least 1
  bool streamingEnabled = true;               // long files go through a disk-backed source
  std::int64_t streamingThreshold = 480000;   // samples (30 s) above which a file is disk-backed
  bool melChunkContext = true;
  bool dualDecodeArbitration = false;

  ASRConfig() = default;
  // Stores every argument as given, except that a concurrency below 1 becomes 1.
  ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
            std::int64_t parallelChunkConcurrency, bool streamingEnabled,
            std::int64_t streamingThreshold, bool melChunkContext, bool dualDecodeArbitration);

  // The process-wide default settings, built once.
  static const ASRConfig& defaults();

  friend bool operator==(const ASRConfig&, const ASRConfig&) = default;
};

// One emitted token.
struct TokenTiming {
  std::string token;  // text, the word-boundary mark turned into a leading space
  std::int64_t tokenId = 0;
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;
  float confidence = 0;

  foundation::JSONValue toJSON() const;
  // Throws foundation::JSONError naming a missing or mistyped key.
  static TokenTiming fromJSON(const foundation::JSONValue& json);

  friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

// One word; it carries no confidence.
struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;

  foundation::JSONValue toJSON() const;
  static WordTiming fromJSON(const foundation::JSONValue& json);

  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;        // seconds of audio, padding excluded
  double processingTime = 0;  // seconds
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  // Seconds of audio per second of processing, in 32-bit floats, unguarded
  // (no processing time gives infinity).
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  // A copy with the rescored text and term lists; timings are not re-derived.
  ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  // The four optional members are written only when present.
  foundation::JSONValue toJSON() const;
  // A missing or null optional key reads as absent; a missing or mistyped
  // required key throws foundation::JSONError. Unknown keys are ignored.
  static ASRResult fromJSON(const foundation::JSONValue& json);

  friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

// Joins sub-word tokens into words: a token whose text starts with "▁" or a
// space starts a word, others continue it; "<blank>", "<pad>" and empty
// tokens are skipped. Words are trimmed of horizontal white space and empty
// ones dropped; input order is kept.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

}  // namespace aurelo
