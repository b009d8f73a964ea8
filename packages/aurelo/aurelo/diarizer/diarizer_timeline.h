#pragma once
// DiarizerTimeline: the frame-level record every frame-level diarizer fills.
//
// It takes batches of per-frame speaker activities (row-major frames x K,
// K = config.numSpeakers), split into finalized frames, which never change
// again, and a tentative tail that the next batch replaces. It stores the
// predictions, turns each slot's activity curve into segments (hysteresis
// thresholds, padding, minimum speech length, gap bridging) and keeps one
// DiarizerSpeaker per slot holding that slot's segments.
//
// Thread-safe: every public operation holds the timeline's own
// (non-recursive) lock, except config() and speakerCapacity(), which never
// change. Lock order: timeline, then speaker. The *Locked forms are for the
// engine's diarizers, which hold lock() themselves so that a timeline change
// and their own bookkeeping happen as one step.
// Throws DiarizerTimelineError, before changing anything, for a prediction
// array whose length is not a multiple of K.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/diarizer/diarizer_chunk_result.h"
#include "aurelo/diarizer/diarizer_speaker.h"
#include "aurelo/diarizer/diarizer_timeline_config.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class DiarizerTimeline {
 public:
  using SpeakerTable = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;

  // One slot's segmentation state after the last finalized frame.
  struct SegmentScratch {
    static constexpr int64_t kUnset = INT64_MIN;
    bool speaking = false;
    bool hasSegment = false;  // a completed segment waits (only while not speaking)
    int64_t startFrame = kUnset;
    int64_t endFrame = kUnset;
    float activitySum = 0.0f;
    int64_t activeFrameCount = 0;
    int64_t unmergedStartFrame = kUnset;  // padded start of the open run
    float unmergedActivitySum = 0.0f;
    int64_t unmergedActiveFrameCount = 0;
  };

  struct Snapshot {
    std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    int64_t numFinalizedFrames = 0;
    std::vector<SegmentScratch> scratches;
  };

  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };

  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const { return config_; }
  int64_t speakerCapacity() const { return config_.numSpeakers; }

  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  int64_t numFinalizedFrames() const;
  int64_t numTentativeFrames() const;
  int64_t numFrames() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;
  SpeakerTable speakers() const;  // the speaker objects are shared
  bool hasSegments() const;

  DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                        std::vector<float> tentativePredictions);
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // Makes the tentative tail final as the last chunk left it; no segmentation runs.
  void finalize();
  void reset(bool keepingSpeakers);
  // Named apart from reset(bool): a captureless lambda would convert to both.
  void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
  DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                 bool keepingSpeakers, bool isComplete);

  Snapshot takeSnapshot() const;
  void rollback(const Snapshot& snapshot, bool keepingSpeakers);

  // A given index must lie in 0 ..< K; without one the lowest free slot is
  // used. None when no slot can be had.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                 std::optional<int64_t> atIndex = std::nullopt);
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                 std::optional<int64_t> atIndex, bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);

  // By absolute frame; NaN outside the stored finalized or tentative frames.
  float probability(int64_t speaker, int64_t frame) const;
  float tentativeProbability(int64_t speaker, int64_t frame) const;

  // For the engine's diarizers, which hold lock() around these.
  std::mutex& lock() const { return lock_; }
  DiarizerTimelineUpdate addChunkLocked(const DiarizerChunkResult& chunk) REQUIRES(lock_);
  void finalizeLocked() REQUIRES(lock_);
  void resetLocked(bool keepingSpeakers) REQUIRES(lock_);

 private:
  enum class Pass { finalized, tentative };

  void checkCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
  int64_t slots() const { return config_.numSpeakers > 0 ? config_.numSpeakers : 0; }
  int64_t frameCount(const std::vector<float>& values) const;
  void clearStateLocked() REQUIRES(lock_);
  void trimLocked() REQUIRES(lock_);
  void segmentLocked(const std::vector<float>& values, int64_t firstFrame, Pass pass,
                     std::vector<DiarizerSegment>& out) REQUIRES(lock_);
  void scanFrame(SegmentScratch& state, int64_t slot, int64_t frame, float value, Pass pass,
                 std::vector<DiarizerSegment>& out) REQUIRES(lock_);
  void endPass(SegmentScratch& state, int64_t slot, int64_t endFrame, Pass pass,
               std::vector<DiarizerSegment>& out) REQUIRES(lock_);
  void emitLocked(const SegmentScratch& state, int64_t slot, Pass pass, std::vector<DiarizerSegment>& out)
      REQUIRES(lock_);
  std::optional<int64_t> chooseSlotLocked(std::optional<int64_t> atIndex) const REQUIRES(lock_);

  const DiarizerTimelineConfig config_;
  mutable std::mutex lock_;
  SpeakerTable speakers_ GUARDED_BY(lock_);
  std::vector<float> finalized_ GUARDED_BY(lock_);
  std::vector<float> tentative_ GUARDED_BY(lock_);
  int64_t cursor_ GUARDED_BY(lock_) = 0;
  std::vector<SegmentScratch> scratches_ GUARDED_BY(lock_);
};

}  // namespace aurelo
