#pragma once
// DiarizerSpeaker: one speaker slot's record in a DiarizerTimeline, holding
// that slot's finalized and tentative segments.
//
// Shared by reference between a timeline and its callers. The segment lists
// and everything derived from them are read and written under the speaker's
// own lock; name and index are plain fields that the timeline writes under
// its own lock. Code holding a speaker's lock must not call into its timeline.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/diarizer/diarizer_segment.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class DiarizerSpeaker {
 public:
  struct Snapshot {
    std::optional<std::string> name;
    int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  DiarizerSpeaker(std::string id, int64_t index, std::optional<std::string> name = std::nullopt);
  explicit DiarizerSpeaker(const Snapshot& snapshot);  // a new random id
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const std::string& id() const { return id_; }
  std::optional<std::string> name;
  int64_t index;

  std::vector<DiarizerSegment> finalizedSegments() const;
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  void setTentativeSegments(std::vector<DiarizerSegment> segments);
  // A modifying access: reads the list under the lock and writes the result back under it.
  void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
  void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

  std::string description() const;
  bool hasSegments() const;
  int64_t segmentCount() const;
  int64_t finalizedSegmentCount() const;
  int64_t tentativeSegmentCount() const;
  std::optional<DiarizerSegment> lastSegment() const;
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  int64_t numSpeechFrames() const;
  int64_t numFinalizedSpeechFrames() const;
  int64_t numTentativeSpeechFrames() const;

  void rename(std::optional<std::string> newName);
  void reassign(int64_t toSlot);
  // Moves the tentative segments to the finalized list unchanged (flags kept).
  void finalize();
  void reset();
  Snapshot takeSnapshot() const;
  void rollback(const Snapshot& snapshot, bool keepingName);
  void clearTentative(bool keepingCapacity);

  void appendTentative(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  void append(const DiarizerSegment& segment);  // by the segment's isFinalized flag

  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  std::optional<DiarizerSegment> popLast();  // tentative first
  // The candidate is the last tentative segment, else the last finalized one;
  // it is removed only when the predicate (called once) says so. The
  // predicate's exception passes through with nothing changed.
  std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

 private:
  std::string id_;
  mutable std::mutex lock_;
  std::vector<DiarizerSegment> finalized_ GUARDED_BY(lock_);
  std::vector<DiarizerSegment> tentative_ GUARDED_BY(lock_);
};

}  // namespace aurelo
