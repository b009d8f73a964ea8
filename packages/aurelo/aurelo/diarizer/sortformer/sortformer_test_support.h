#pragma once
// Helpers of the Sortformer tests: error expectations, hand-made log-mel
// frames for the marker models of support/sortformer_model_builder.h, and
// marked recordings turned into reference segments.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aurelo/diarizer/diarization_der.h"
#include "aurelo/diarizer/diarizer_timeline.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "support/speaker_marker_audio.h"

namespace aurelo::sortformer::testing {

inline void expectSortformerError(const std::function<void()>& call, SortformerError::Case expected,
                                  const std::string& description) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << description;
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.errorCase(), expected);
    EXPECT_EQ(error.description(), description);
  }
}

// Time-major log-mel frames at the silence floor, with the marker band of
// `speakers[t / 8]` (one entry per output frame; -1: silence) raised to 0.
inline std::vector<float> markerMel(const std::vector<int>& speakers) {
  constexpr int kBands = 128;
  std::vector<float> mel(speakers.size() * 8 * kBands, -16.0f);
  for (size_t frame = 0; frame < speakers.size(); ++frame) {
    if (speakers[frame] < 0) continue;
    const int band = support::markerMelBand(speakers[frame], kBands, 16000);
    for (size_t m = 0; m < 8; ++m) mel[(frame * 8 + m) * kBands + size_t(band)] = 0.0f;
  }
  return mel;
}

// One 512-value embedding per entry with the marker's activity at its index.
inline std::vector<float> markerEmbeddings(const std::vector<int>& speakers) {
  std::vector<float> embeddings(speakers.size() * 512, 0.0f);
  for (size_t frame = 0; frame < speakers.size(); ++frame)
    if (speakers[frame] >= 0) embeddings[frame * 512 + size_t(speakers[frame])] = 1.0f;
  return embeddings;
}

inline std::vector<DERSpeakerSegment> referenceOf(const std::vector<support::SpeakerTurn>& turns) {
  std::vector<DERSpeakerSegment> segments;
  for (const auto& turn : turns) segments.push_back({"voice" + std::to_string(turn.speaker), turn.start, turn.end});
  return segments;
}

// The timeline's finalized segments, labelled by slot.
inline std::vector<DERSpeakerSegment> hypothesisOf(const DiarizerTimeline& timeline) {
  std::vector<DERSpeakerSegment> segments;
  for (const auto& [slot, speaker] : timeline.speakers())
    for (const auto& segment : speaker->finalizedSegments())
      segments.push_back({"slot" + std::to_string(slot), segment.startTime(), segment.endTime()});
  return segments;
}

}  // namespace aurelo::sortformer::testing
