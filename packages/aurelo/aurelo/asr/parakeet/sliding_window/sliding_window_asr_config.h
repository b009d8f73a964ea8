#pragma once
// SlidingWindowAsrConfig: how the live recogniser cuts incoming audio into
// overlapping windows (a centre of new audio with left and right context)
// and when a window's text is confirmed. A plain value, copied freely.
//
//   auto config = SlidingWindowAsrConfig{.chunkSeconds = 1.2, .hypothesisChunkSeconds = 1.2,
//                                        .leftContextSeconds = 3.0, .rightContextSeconds = 0.6,
//                                        .minContextForConfirmation = 10.0,
//                                        .confirmationThreshold = 0.8};
//   config.validate();  // throws SlidingWindowAsrError::invalidConfiguration

#include <cstdint>
#include <optional>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/parakeet/tdt_config.h"

namespace aurelo {

struct SlidingWindowAsrConfig {
  static constexpr std::int64_t kSampleRate = 16000;
  static constexpr std::int64_t kMaxWindowSamples = 240000;  // the model's fixed 15 s input

  double chunkSeconds = 11.0;               // new audio per window, and the hop between windows
  double hypothesisChunkSeconds = 2.0;      // carried only; no windowing or confirmation reads it
  double leftContextSeconds = 2.0;          // audio before the centre that a window also holds
  double rightContextSeconds = 2.0;         // audio after the centre that must have arrived first
  double minContextForConfirmation = 10.0;  // seconds received below which nothing is confirmed
  double confirmationThreshold = 0.85;      // lowest window confidence that confirms
  std::optional<TdtConfig> tdtConfig;       // absent: TdtConfig::defaults()

  // The presets: 2 s + 11 s + 2 s windows (exactly the model's input).
  static SlidingWindowAsrConfig defaults() { return {}; }
  static SlidingWindowAsrConfig streaming();
  // Chunk `chunkDuration`, hypothesis chunk min(chunkDuration × 0.5, 1.0)
  // (1.0 when that is not a number), 2 s of context each side, 10 s before
  // anything is confirmed.
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  SlidingWindowAsrConfig applying(const TdtConfig& tdtConfig) const;

  // Samples at 16 kHz: left, chunk and right each truncated toward zero
  // before they are added (a product outside the 64-bit range saturates).
  std::int64_t windowSamples() const;
  // The inner batch recogniser's settings for these windows.
  ASRConfig asrConfig() const;
  // Throws SlidingWindowAsrError::invalidConfiguration when a window would
  // exceed the model's 240000-sample input, and when a seconds value is
  // negative or not finite or the chunk holds no sample (windows would then
  // never advance).
  void validate() const;

  friend bool operator==(const SlidingWindowAsrConfig&, const SlidingWindowAsrConfig&) = default;
};

}  // namespace aurelo
