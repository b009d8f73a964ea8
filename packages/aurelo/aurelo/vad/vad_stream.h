#pragma once
// The streaming form of voice activity detection: the state a caller keeps
// between live chunks, the speech start and end events, and one chunk's
// result. Plain values; the state belongs to the caller, so one manager can
// serve any number of streams.

#include <cstdint>
#include <optional>

#include "aurelo/vad/vad_types.h"

namespace aurelo {

struct VadStreamState {
  VadState modelState;
  bool triggered = false;                // inside speech
  std::optional<int64_t> tempEndSample;  // where the current silence inside speech began
  int64_t processedSamples = 0;          // samples fed so far

  static VadStreamState initial() { return {}; }

  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  int64_t sampleIndex = 0;     // position of the event in the stream
  std::optional<double> time;  // seconds, present only when asked for

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }

  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;  // to pass to the next call
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

}  // namespace aurelo
