#pragma once
// UnifiedConfig: the geometry of the Parakeet Unified 0.6B model that both
// Unified recognisers read (encoder frame, streaming context sizes, mel input,
// prediction-network state, blank and the greedy per-frame limit), and the
// raw values of its encoder precision.
//
// Plain immutable values; safe to share between threads. Nothing is validated:
// the derived sizes need a positive sampleRate and products well inside 64 bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "aurelo/download/family_configs.h"

namespace aurelo {

class UnifiedConfig {
 public:
  // The seven model values default to those of the 0.6B model; every creator
  // in the engine passes them explicitly all the same.
  UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                std::int64_t sampleRate = 16000, std::int64_t frameSamples = 1280,
                std::int64_t melFeatures = 128, std::int64_t decoderLayers = 2,
                std::int64_t decoderHidden = 640, std::int64_t blankIdx = 1024,
                std::int64_t maxSymbolsPerFrame = 10)
      : leftFrames_(leftFrames),
        chunkFrames_(chunkFrames),
        rightFrames_(rightFrames),
        sampleRate_(sampleRate),
        frameSamples_(frameSamples),
        melFeatures_(melFeatures),
        decoderLayers_(decoderLayers),
        decoderHidden_(decoderHidden),
        blankIdx_(blankIdx),
        maxSymbolsPerFrame_(maxSymbolsPerFrame) {}

  std::int64_t leftFrames() const { return leftFrames_; }
  std::int64_t chunkFrames() const { return chunkFrames_; }
  std::int64_t rightFrames() const { return rightFrames_; }
  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t frameSamples() const { return frameSamples_; }
  std::int64_t melFeatures() const { return melFeatures_; }
  std::int64_t decoderLayers() const { return decoderLayers_; }
  std::int64_t decoderHidden() const { return decoderHidden_; }
  std::int64_t blankIdx() const { return blankIdx_; }
  std::int64_t maxSymbolsPerFrame() const { return maxSymbolsPerFrame_; }

  // "left_chunk_right" in decimal, e.g. "70_13_13": names a streaming encoder file.
  std::string contextSuffix() const;
  // Samples of one streaming encoder window: all three contexts.
  std::int64_t windowSamples() const {
    return (leftFrames_ + chunkFrames_ + rightFrames_) * frameSamples_;
  }
  // Chunk plus look-ahead in milliseconds, rounded toward zero.
  std::int64_t latencyMs() const {
    return (chunkFrames_ + rightFrames_) * frameSamples_ * 1000 / sampleRate_;
  }
  std::int64_t chunkSamples() const { return chunkFrames_ * frameSamples_; }
  std::int64_t rightSamples() const { return rightFrames_ * frameSamples_; }

  friend bool operator==(const UnifiedConfig&, const UnifiedConfig&) = default;

 private:
  std::int64_t leftFrames_;
  std::int64_t chunkFrames_;
  std::int64_t rightFrames_;
  std::int64_t sampleRate_;
  std::int64_t frameSamples_;
  std::int64_t melFeatures_;
  std::int64_t decoderLayers_;
  std::int64_t decoderHidden_;
  std::int64_t blankIdx_;
  std::int64_t maxSymbolsPerFrame_;
};

// "int8" or "fp16".
std::string_view rawValue(UnifiedEncoderPrecision precision);
// Exactly "int8" or "fp16" (case-sensitive, untrimmed); absent for anything else.
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecision(std::string_view rawValue);
// [int8, fp16], in that order.
std::span<const UnifiedEncoderPrecision> allUnifiedEncoderPrecisions();

}  // namespace aurelo
