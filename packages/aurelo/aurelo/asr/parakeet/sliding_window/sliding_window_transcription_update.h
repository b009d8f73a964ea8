#pragma once
// SlidingWindowTranscriptionUpdate: what the live recogniser publishes after
// every decoded window. `text` is that window's own text (overlap with the
// earlier windows removed, rescored when a vocabulary ran), never the
// running transcript. A plain value, safe to hand between threads.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "aurelo/asr/asr_types.h"

namespace aurelo {

struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;  // when the update was made
  std::vector<std::int64_t> tokenIds;               // the window's ids after overlap removal
  std::vector<TokenTiming> tokenTimings;            // seconds from the start of the stream

  // The token texts of tokenTimings, in order (empty when there are no timings).
  std::vector<std::string> tokens() const {
    std::vector<std::string> texts;
    texts.reserve(tokenTimings.size());
    for (const TokenTiming& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
  }

  friend bool operator==(const SlidingWindowTranscriptionUpdate&,
                         const SlidingWindowTranscriptionUpdate&) = default;
};

}  // namespace aurelo
