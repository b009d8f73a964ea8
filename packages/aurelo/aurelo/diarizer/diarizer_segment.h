#pragma once
// DiarizerSegment: one speech segment of one speaker slot, frames
// [startFrame, endFrame). Equality and ordering look only at the frames and
// the slot; the id is a new random UUID for every constructed segment.

#include <cstdint>
#include <string>

namespace aurelo {

class DiarizerSegment {
 public:
  DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float activity = 0.0f);
  // Times in seconds, rounded to the nearest frame (halves away from zero).
  static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity = 0.0f);

  const std::string& id() const { return id_; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }

  int64_t speakerIndex;
  int64_t startFrame;
  int64_t endFrame;
  bool isFinalized;
  float activity;

  float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
  float duration() const { return frameDurationSeconds_ * static_cast<float>(endFrame - startFrame); }
  int64_t length() const { return endFrame - startFrame; }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // Touching segments count as overlapping.
  bool overlaps(const DiarizerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
  }
  // Merges the other's frames in; activity becomes the length-weighted mean.
  void absorb(const DiarizerSegment& other);
  void extendEnd(int64_t toFrame) { endFrame = endFrame > toFrame ? endFrame : toFrame; }
  void extendStart(int64_t toFrame) { startFrame = startFrame < toFrame ? startFrame : toFrame; }

  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
  }
  friend bool operator<(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (a.startFrame != b.startFrame) return a.startFrame < b.startFrame;
    if (a.endFrame != b.endFrame) return a.endFrame < b.endFrame;
    return a.speakerIndex < b.speakerIndex;
  }
  friend bool operator>(const DiarizerSegment& a, const DiarizerSegment& b) { return b < a; }
  friend bool operator<=(const DiarizerSegment& a, const DiarizerSegment& b) { return !(b < a); }
  friend bool operator>=(const DiarizerSegment& a, const DiarizerSegment& b) { return !(a < b); }

 private:
  std::string id_;
  float frameDurationSeconds_;
};

}  // namespace aurelo
