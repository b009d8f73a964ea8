/*
 * Turns per-frame speaker probabilities into speech segments, chunk by chunk. A chunk's finalized
 * frames are scanned first, moving cursor_ and the per-slot scratch states forward; its tentative
 * frames are then scanned from copies of those states and replace the previous tentative result.
 * Segments go into the returned update and, when storeSegments is set, to the slot's speaker. The
 * Locked helpers rely on lock_ being held by their caller; speaker locks are taken inside it, so
 * the order is timeline first. cursor_ counts finalized frames even after they are trimmed from
 * finalized_.
 */
#include "aurelo/diarizer/diarizer_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aurelo/diarizer/diarizer_timeline_error.h"
#include "foundation/uuid.h"

namespace aurelo {

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(std::move(config)), scratches_(static_cast<size_t>(slots())) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
  std::lock_guard guard(lock_);
  finalized_ = snapshot.finalizedPredictions;
  tentative_ = snapshot.tentativePredictions;
  cursor_ = snapshot.numFinalizedFrames;
  // A snapshot from a timeline with another speaker count keeps fresh states
  // rather than indexing past its list.
  if (static_cast<int64_t>(snapshot.scratches.size()) == slots()) scratches_ = snapshot.scratches;
  // Without stored segments the snapshot's speakers are left out, names included; otherwise they
  // come back as new objects.
  if (!config_.storeSegments) return;
  for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::lock_guard guard(lock_);
  return finalized_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::lock_guard guard(lock_);
  return tentative_;
}

// Includes trimmed frames, so it can exceed the number of rows in finalizedPredictions().
int64_t DiarizerTimeline::numFinalizedFrames() const {
  std::lock_guard guard(lock_);
  return cursor_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
  std::lock_guard guard(lock_);
  return frameCount(tentative_);
}

int64_t DiarizerTimeline::numFrames() const {
  std::lock_guard guard(lock_);
  return cursor_ + frameCount(tentative_);
}

float DiarizerTimeline::finalizedDuration() const {
  return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
  return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

DiarizerTimeline::SpeakerTable DiarizerTimeline::speakers() const {
  std::lock_guard guard(lock_);
  return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
  std::lock_guard guard(lock_);
  return std::any_of(speakers_.begin(), speakers_.end(), [](const auto& entry) { return entry.second->hasSegments(); });
}

// The chunk is stamped with cursor_ under the same lock that applies it, so no other chunk can
// slip in between. The check precedes frameCount, whose integer division would hide a partial row.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  std::lock_guard guard(lock_);
  checkCounts(finalizedPredictions, tentativePredictions);
  const int64_t finalizedCount = frameCount(finalizedPredictions);
  const int64_t tentativeCount = frameCount(tentativePredictions);
  return addChunkLocked(DiarizerChunkResult(cursor_, std::move(finalizedPredictions), finalizedCount,
                                            std::move(tentativePredictions), tentativeCount));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  std::lock_guard guard(lock_);
  return addChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(const DiarizerChunkResult& chunk) {
  // Checked before any change, so a misaligned chunk leaves the timeline as it was.
  checkCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
  // No limit reads as 1 here and stores the frames; a limit of 0 or less skips the copy.
  if (config_.maxStoredFrames.value_or(1) > 0) {
    finalized_.insert(finalized_.end(), chunk.finalizedPredictions.begin(), chunk.finalizedPredictions.end());
    trimLocked();
  }
  tentative_ = chunk.tentativePredictions;
  // The old tentative segments must go before the tentative pass appends their replacements, or
  // they would pile up with each chunk.
  for (auto& entry : speakers_) entry.second->clearTentative(true);

  DiarizerTimelineUpdate update;
  update.chunkResult = chunk;
  segmentLocked(chunk.finalizedPredictions, cursor_, Pass::finalized, update.finalizedSegments);
  // The cursor follows the frames actually given, so a chunk whose frame
  // count disagrees with its array cannot move the stored frames out of step.
  cursor_ += frameCount(chunk.finalizedPredictions);
  // Follows the finalized pass because it starts from the states that pass leaves. It runs even
  // with no tentative frames, so that a held-back segment or an open run is still reported.
  segmentLocked(chunk.tentativePredictions, cursor_, Pass::tentative, update.tentativeSegments);
  return update;
}

void DiarizerTimeline::finalize() {
  std::lock_guard guard(lock_);
  finalizeLocked();
}

// The tentative frames are counted before the list is cleared: a cursor at 100 with 8 tentative
// frames moves to 108. Speakers move their tentative segments over without a new scan, and
// trimming comes last so the added frames fall under the limit too.
void DiarizerTimeline::finalizeLocked() {
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  cursor_ += frameCount(tentative_);
  tentative_.clear();
  for (auto& entry : speakers_) entry.second->finalize();
  trimLocked();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  std::lock_guard guard(lock_);
  resetLocked(keepingSpeakers);
}

// Kept speakers remain the same objects with their names and slots but lose their segments, since
// frame numbers start again at 0.
void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
  clearStateLocked();
  if (!keepingSpeakers) {
    speakers_.clear();
    return;
  }
  for (auto& entry : speakers_) entry.second->reset();
}

// The predicate runs with lock_ held and sees each speaker's segments still in place, although
// predictions and slot states are already cleared.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
  std::lock_guard guard(lock_);
  clearStateLocked();
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    if (keepingSpeakersWhere(*it->second)) {
      it->second->reset();
      ++it;
    } else {
      it = speakers_.erase(it);
    }
  }
}

// The counts are checked before the reset, so misaligned input leaves the old content. The members
// get copies because the scans and the returned chunk still need the untrimmed arrays. isComplete
// changes the timeline, not the update: segments from the tentative pass stay in its
// tentativeSegments.
DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
  std::lock_guard guard(lock_);
  checkCounts(finalizedPredictions, tentativePredictions);
  resetLocked(keepingSpeakers);
  finalized_ = finalizedPredictions;
  tentative_ = tentativePredictions;
  DiarizerTimelineUpdate update;
  segmentLocked(finalizedPredictions, 0, Pass::finalized, update.finalizedSegments);
  cursor_ = frameCount(finalizedPredictions);
  segmentLocked(tentativePredictions, cursor_, Pass::tentative, update.tentativeSegments);
  if (isComplete) {
    finalizeLocked();
  } else {
    trimLocked();
  }
  const int64_t finalizedCount = frameCount(finalizedPredictions);
  const int64_t tentativeCount = frameCount(tentativePredictions);
  update.chunkResult = DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedCount,
                                           std::move(tentativePredictions), tentativeCount);
  return update;
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  std::lock_guard guard(lock_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
  snapshot.finalizedPredictions = finalized_;
  snapshot.tentativePredictions = tentative_;
  snapshot.numFinalizedFrames = cursor_;
  snapshot.scratches = scratches_;
  return snapshot;
}

// Works on the speakers present now: one removed since the snapshot is not brought back.
// keepingSpeakers leaves current names alone and keeps speakers added later; otherwise those are
// erased. If the slot counts differ, fresh states are used, because a scan needs exactly one per
// slot.
void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  std::lock_guard guard(lock_);
  finalized_ = snapshot.finalizedPredictions;
  tentative_ = snapshot.tentativePredictions;
  cursor_ = snapshot.numFinalizedFrames;
  scratches_ = static_cast<int64_t>(snapshot.scratches.size()) == slots()
                   ? snapshot.scratches
                   : std::vector<SegmentScratch>(static_cast<size_t>(slots()));
  for (const auto& [slot, saved] : snapshot.speakers) {
    auto current = speakers_.find(slot);
    if (current != speakers_.end()) current->second->rollback(saved, keepingSpeakers);
  }
  if (keepingSpeakers) return;
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    it = snapshot.speakers.count(it->first) ? std::next(it) : speakers_.erase(it);
  }
}

// An explicit slot only has to be in range and may be occupied. Otherwise the lowest free slot
// wins: with 0 and 2 taken, 1 is chosen; with all taken, none.
std::optional<int64_t> DiarizerTimeline::chooseSlotLocked(std::optional<int64_t> atIndex) const {
  if (atIndex) {
    if (*atIndex < 0 || *atIndex >= slots()) return std::nullopt;
    return atIndex;
  }
  for (int64_t slot = 0; slot < slots(); ++slot) {
    if (!speakers_.count(slot)) return slot;
  }
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<int64_t> atIndex) {
  std::lock_guard guard(lock_);
  const auto slot = chooseSlotLocked(atIndex);
  if (!slot) return nullptr;
  // operator[] adds an empty pointer for a free slot, which is how a new speaker is told from an
  // existing one. An existing one keeps its id and segments, and passing no name clears its old
  // one.
  auto& entry = speakers_[*slot];
  if (entry) {
    entry->rename(std::move(named));
  } else {
    entry = std::make_shared<DiarizerSpeaker>(foundation::newUUIDString(), *slot, std::move(named));
  }
  return entry;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
  std::lock_guard guard(lock_);
  if (!speaker) return nullptr;
  const auto slot = chooseSlotLocked(atIndex);
  if (!slot) return nullptr;
  auto& state = scratches_[static_cast<size_t>(*slot)];
  auto previous = speakers_.find(*slot);
  if (!transferCurrentSegment) {
    state = SegmentScratch{};
  } else if (state.speaking && previous != speakers_.end()) {
    // Only a segment of the current run changes hands. With startFrame 40, a last segment [40, 55)
    // moves to the new speaker, while [10, 30) stays with the old one.
    const int64_t runStart = state.startFrame;
    auto moved = previous->second->popLastIf(
        [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
    if (moved) speaker->append(*moved);
  }
  speakers_[*slot] = speaker;
  speaker->reassign(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
  std::lock_guard guard(lock_);
  if (atIndex < 0 || atIndex >= slots()) return nullptr;
  // Happens even when the slot has no speaker. If the state is kept, a run in progress goes on,
  // and its next segment creates a new unnamed speaker here when segments are stored.
  if (clearCurrentSegment) scratches_[static_cast<size_t>(atIndex)] = SegmentScratch{};
  auto found = speakers_.find(atIndex);
  if (found == speakers_.end()) return nullptr;
  auto removed = found->second;
  speakers_.erase(found);
  return removed;
}

// The frame is absolute; trimmed and not yet finalized frames answer NaN. With cursor_ 100, 30
// stored frames and 4 slots, the first stored frame is 70, and speaker 1 at frame 75 reads index 5
// * 4 + 1 = 21.
float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
  std::lock_guard guard(lock_);
  const int64_t stored = frameCount(finalized_);
  const int64_t first = cursor_ - stored;
  if (speaker < 0 || speaker >= slots() || frame < first || frame >= cursor_) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return finalized_[static_cast<size_t>((frame - first) * slots() + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
  std::lock_guard guard(lock_);
  if (speaker < 0 || speaker >= slots() || frame < cursor_ || frame >= cursor_ + frameCount(tentative_)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return tentative_[static_cast<size_t>((frame - cursor_) * slots() + speaker)];
}

// With zero slots only empty arrays pass, which also avoids a modulo by zero. With 4 slots, 12
// values are 3 frames and 10 values throw.
void DiarizerTimeline::checkCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const {
  const auto k = slots();
  const auto misaligned = [k](const std::vector<float>& values) {
    return k == 0 ? !values.empty() : static_cast<int64_t>(values.size()) % k != 0;
  };
  if (misaligned(finalized)) {
    throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<int64_t>(finalized.size()), k);
  }
  if (misaligned(tentative)) {
    throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<int64_t>(tentative.size()), k);
  }
}

int64_t DiarizerTimeline::frameCount(const std::vector<float>& values) const {
  return slots() == 0 ? 0 : static_cast<int64_t>(values.size()) / slots();
}

void DiarizerTimeline::clearStateLocked() {
  finalized_.clear();
  tentative_.clear();
  cursor_ = 0;
  scratches_.assign(static_cast<size_t>(slots()), SegmentScratch{});
}

// Drops the oldest frames in whole rows, so row indexing holds: 100 frames of 4 slots allow 400
// values, and 440 lose the first 40. cursor_ does not move; probability derives the first stored
// frame from it.
void DiarizerTimeline::trimLocked() {
  if (!config_.maxStoredFrames) return;
  // A negative limit keeps nothing, like 0; a limit too large to count in
  // values keeps everything rather than wrapping round to a small one.
  const auto frames = static_cast<uint64_t>(std::max<int64_t>(*config_.maxStoredFrames, 0));
  const auto perFrame = static_cast<uint64_t>(slots());
  const size_t limit = perFrame != 0 && frames > std::numeric_limits<size_t>::max() / perFrame
                           ? std::numeric_limits<size_t>::max()
                           : static_cast<size_t>(frames * perFrame);
  if (finalized_.size() > limit) finalized_.erase(finalized_.begin(), finalized_.end() - static_cast<ptrdiff_t>(limit));
}

// One linear scan per slot. A finalized pass keeps the slot states it ends
// with; a tentative pass works on copies, so the next chunk starts again from
// the last finalized frame.
void DiarizerTimeline::segmentLocked(const std::vector<float>& values, int64_t firstFrame, Pass pass,
                                     std::vector<DiarizerSegment>& out) {
  const int64_t k = slots();
  const int64_t frames = frameCount(values);
  if (pass == Pass::finalized && frames == 0) return;
  for (int64_t slot = 0; slot < k; ++slot) {
    SegmentScratch state = scratches_[static_cast<size_t>(slot)];
    for (int64_t i = 0; i < frames; ++i) {
      scanFrame(state, slot, firstFrame + i, values[static_cast<size_t>(i * k + slot)], pass, out);
    }
    endPass(state, slot, firstFrame + frames, pass, out);
    if (pass == Pass::finalized) scratches_[static_cast<size_t>(slot)] = state;
  }
}

// A run opens above onsetThreshold and lasts while values reach offsetThreshold: with 0.6 and 0.4,
// a 0.5 continues a run but cannot open one. The unmerged fields describe the current run, the
// others the segment it may join; hasSegment marks a closed segment still waiting for that.
void DiarizerTimeline::scanFrame(SegmentScratch& state, int64_t slot, int64_t frame, float value, Pass pass,
                                 std::vector<DiarizerSegment>& out) {
  const auto evaluate = [this](float v) { return evaluateActivity(config_.activityType, v); };
  const int64_t shortest = config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOn;
  if (!state.speaking) {
    if (!(value > config_.onsetThreshold)) return;  // NaN never starts a run
    const int64_t runStart = frame - config_.onsetPadFrames;
    state.unmergedStartFrame = runStart;
    state.unmergedActivitySum = evaluate(value);
    state.unmergedActiveFrameCount = 1;
    state.speaking = true;
    // A gap above minFramesOff separates segments. With a pending end of 50 and minFramesOff 5, a
    // run starting at 55 joins and keeps the old startFrame and sums; one starting at 56 emits the
    // pending segment and begins its own.
    if (state.hasSegment && state.endFrame + config_.minFramesOff < runStart) {
      emitLocked(state, slot, pass, out);
      state.activitySum = 0.0f;
      state.activeFrameCount = 0;
      state.startFrame = runStart;
    } else if (!state.hasSegment) {
      state.startFrame = runStart;
    }
    state.hasSegment = false;
    return;
  }
  if (value >= config_.offsetThreshold) {
    state.unmergedActiveFrameCount += 1;
    state.unmergedActivitySum += evaluate(value);
    return;
  }
  // Offset; a NaN ends the run as well.
  state.speaking = false;
  const int64_t runEnd = frame + config_.offsetPadFrames;
  // The pads cancel out, so this asks for minFramesOn active frames. With pads 1 and 2 and
  // minFramesOn 3, speech in frames 10 to 13 spans [9, 16) and is kept; speech in 10 and 11 ends
  // at 14, short of 9 + 6 = 15, and is dropped.
  if (runEnd < state.unmergedStartFrame + shortest) {
    // Too short: a pending segment the run had joined comes back unchanged.
    state.hasSegment = state.endFrame >= state.startFrame + shortest;
    return;
  }
  // Only speech frames enter the mean; pads and bridged gaps lengthen the segment without diluting
  // its activity.
  state.activitySum += state.unmergedActivitySum;
  state.activeFrameCount += state.unmergedActiveFrameCount;
  state.endFrame = runEnd;
  state.hasSegment = true;
}

void DiarizerTimeline::endPass(SegmentScratch& state, int64_t slot, int64_t endFrame, Pass pass,
                               std::vector<DiarizerSegment>& out) {
  const int64_t shortest = config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOn;
  if (pass == Pass::finalized) {
    // A later run may still join a segment that ends this close to the edge.
    const int64_t horizon = endFrame - config_.minFramesOff - config_.onsetPadFrames - config_.offsetPadFrames;
    // With a pass ending at 100, minFramesOff 5 and pads 1 and 2, the horizon is 92: a segment
    // ending at 91 is emitted, one ending at 92 is held for a later pass. Clearing the sums keeps
    // the emitted speech out of the next segment's mean.
    if (state.hasSegment && state.endFrame < horizon) {
      emitLocked(state, slot, pass, out);
      state.hasSegment = false;
      state.activitySum = 0.0f;
      state.activeFrameCount = 0;
    }
    return;
  }
  if (state.hasSegment) emitLocked(state, slot, pass, out);
  if (!state.speaking) return;
  const int64_t trailingEnd = endFrame + config_.offsetPadFrames;
  if (trailingEnd < state.startFrame + shortest) return;
  // An open run too short by itself may have joined a pending segment, which then comes out with
  // its old end. With [9, 16) pending, a run from 18, a shortest of 6 and an offset pad of 2, a
  // pass ending at 20 gives 22, below 24, so [9, 16) is emitted.
  if (trailingEnd >= state.unmergedStartFrame + shortest) {
    state.activitySum += state.unmergedActivitySum;
    state.activeFrameCount += state.unmergedActiveFrameCount;
    state.endFrame = trailingEnd;
  }
  emitLocked(state, slot, pass, out);
}

// The speaker's copy and the one in out share an id. A slot without a speaker gets an unnamed one
// at its first segment; with storeSegments off, out is the only receiver.
void DiarizerTimeline::emitLocked(const SegmentScratch& state, int64_t slot, Pass pass,
                                  std::vector<DiarizerSegment>& out) {
  const bool finalized = pass == Pass::finalized;
  const float activity =
      state.activeFrameCount >= 1 ? state.activitySum / static_cast<float>(state.activeFrameCount) : 0.0f;
  DiarizerSegment segment(slot, state.startFrame, state.endFrame, finalized, config_.frameDurationSeconds, activity);
  if (config_.storeSegments) {
    auto& speaker = speakers_[slot];
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(foundation::newUUIDString(), slot);
    if (finalized) {
      speaker->appendFinalized(segment);
    } else {
      speaker->appendTentative(segment);
    }
  }
  out.push_back(std::move(segment));
}

}  // namespace aurelo
