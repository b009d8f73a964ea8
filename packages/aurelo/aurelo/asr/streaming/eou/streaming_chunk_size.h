#pragma once
// StreamingChunkSize: the three chunk geometries of the Parakeet
// end-of-utterance model, one published model folder each. Samples are at
// 16 kHz. A chunk of chunkSamples goes to the encoder; the stream then
// advances by shiftSamples, which the chunk's first validOutputLen encoder
// frames cover exactly (so 160 ms and 320 ms chunks overlap their
// successors, 1280 ms chunks do not).
//
// Immutable value; safe to share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "aurelo/download/repo.h"

namespace aurelo {

class StreamingChunkSize {
 public:
  enum class Case : int { ms160, ms320, ms1280 };
  using enum Case;

  constexpr StreamingChunkSize(Case c) : case_(c) {}  // NOLINT: a case is a chunk size

  static const std::array<StreamingChunkSize, 3>& allCases();

  Case value() const { return case_; }
  int64_t chunkSamples() const;    // 2560, 10080, 20480
  int64_t shiftSamples() const;    // 1280, 5120, 20480
  int64_t melFrames() const;       // 17, 64, 129
  int64_t durationMs() const;      // 160, 630, 1280: the chunk's own length
  int64_t validOutputLen() const;  // 2, 4, 16 encoder frames decoded per chunk
  int64_t preCacheSize() const;    // 16, 9, 16 mel frames
  std::string modelSubdirectory() const;  // "160ms", "320ms", "1280ms"
  Repo repo() const;
  // round(shift / validOutputLen) in milliseconds: 40, 80, 80.
  int64_t encoderFrameMs() const;

  friend bool operator==(StreamingChunkSize a, StreamingChunkSize b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

}  // namespace aurelo
