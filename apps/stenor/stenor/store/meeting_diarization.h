#pragma once
// What a meeting's speaker separation gives the store: the speakers'
// segments in milliseconds and the transcript's speaker-attributed turns.
// Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace stenor {

// One stretch of one speaker.
struct MeetingDiarizationSegment {
  std::string speakerId;     // "speaker-" + the speaker's number, from 1 in order of first appearance
  std::string speakerLabel;  // "Speaker " + the same number
  std::int64_t startMs = 0;  // at least 0
  std::int64_t endMs = 1;    // at least 1
  double confidence = 0;     // 0 to 1
  bool overlap = false;      // another speaker's segment overlaps this one

  friend bool operator==(const MeetingDiarizationSegment&, const MeetingDiarizationSegment&) = default;
};

struct MeetingDiarizationResult {
  std::int64_t inferenceMs = 0;  // the diarizer's own run, model loading excluded
  std::vector<MeetingDiarizationSegment> segments;  // in start order
};

// One speaker-attributed turn of a meeting transcript.
struct MeetingTranscriptTurn {
  std::string id;  // "<session>-turn-<n>", n from 1
  std::string speakerId;
  std::string speakerLabel;
  std::string text;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  double confidence = 0;
  bool overlap = false;

  friend bool operator==(const MeetingTranscriptTurn&, const MeetingTranscriptTurn&) = default;
};

}  // namespace stenor
