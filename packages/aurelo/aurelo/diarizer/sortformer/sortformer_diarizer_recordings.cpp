// SortformerDiarizer's whole-audio operations: speaker enrollment and
// whole-recording processing.

#include <cstdio>
#include <iostream>
#include <map>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/diarizer/sortformer/sortformer_diarizer.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "aurelo/diarizer/sortformer/sortformer_feature_loader.h"
#include "aurelo/shared/finite_samples.h"
#include "foundation/numbers.h"

namespace aurelo::sortformer {
namespace {

std::string who(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

}  // namespace

// Values follow the field order of StreamSnapshot. Several neighbours are all int64_t, so a
// swapped pair would compile and restore the wrong numbers.
SortformerDiarizer::StreamSnapshot SortformerDiarizer::snapshotLocked() const {
  return StreamSnapshot{state_,           timeline_->takeSnapshot(), audioBuffer_, featureBuffer_,
                        lastAudioSample_, leadingZeros_,             startFeat_,   diarizerChunkIndex_,
                        numFramesProcessed_, finalized_};
}

// Covers the stream only; the model and the stop token are not part of a snapshot.
void SortformerDiarizer::restoreLocked(const StreamSnapshot& snapshot) {
  state_ = snapshot.state;
  timeline_->rollback(snapshot.timeline, false);
  audioBuffer_ = snapshot.audioBuffer;
  featureBuffer_ = snapshot.featureBuffer;
  lastAudioSample_ = snapshot.lastAudioSample;
  leadingZeros_ = snapshot.leadingZeros;
  startFeat_ = snapshot.startFeat;
  diarizerChunkIndex_ = snapshot.chunkIndex;
  numFramesProcessed_ = snapshot.framesProcessed;
  finalized_ = snapshot.finalized;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
  // Empty audio is refused before the model check and the lock, so it returns null even without a
  // model and changes nothing.
  if (withAudio.empty()) {
    logger_.warning("Failed to enroll speaker " + who(named) + " because no speech detected");
    return nullptr;
  }
  const std::vector<float> audio = normalized(withAudio, sourceSampleRate);
  std::lock_guard guard(lock_);
  requireModelsLocked();
  // Taken before enrollLocked changes anything, since that call resets the timeline and drops
  // queued live audio as its first steps.
  const StreamSnapshot before = snapshotLocked();
  // Lives outside the try block because the cleanup after it needs the slots collected by
  // enrollLocked.
  std::set<int64_t> kept;
  EnrollmentOutcome outcome;
  try {
    outcome = enrollLocked(audio, named, overwritingAssignedSpeakerName, kept);
  } catch (...) {
    // A failure part-way leaves no trace: neither queued enrollment audio
    // nor a reset timeline nor a half-taught speaker cache.
    restoreLocked(before);
    throw;
  }
  // Every outcome ends the same way, so enrollment audio is never diarized
  // as live audio afterwards.
  timeline_->resetKeepingSpeakersWhere([&kept](const DiarizerSpeaker& speaker) { return kept.count(speaker.index) > 0; });
  numFramesProcessed_ = 0;
  // Leaves state_ as it is, so the cache and FIFO carry the enrolled voice into the next stream,
  // which starts again at frame 0.
  clearIntakeLocked();
  if (outcome.ranTheModel) {
    const double seconds = static_cast<double>(audio.size()) / static_cast<double>(SortformerConfig::sampleRate);
    logger_.info("Enrolled speaker " + who(named) + " with " + std::to_string(audio.size()) + " samples (" +
                 foundation::formatFixed(seconds, 1) + "s), spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
  }
  return outcome.speaker;
}

// Plays the sample through the ordinary live path and picks the slot with the most speech. The
// caller owns the rollback and the final cleanup, so the early returns here leave buffers and
// timeline as they are.
SortformerDiarizer::EnrollmentOutcome SortformerDiarizer::enrollLocked(const std::vector<float>& audio,
                                                                      const std::optional<std::string>& named,
                                                                      bool overwriting, std::set<int64_t>& kept) {
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline_->reset(true);
  // Recorded before the model runs, so speakers from earlier enrollments survive whether this one
  // succeeds or is refused.
  for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
  clearIntakeLocked();
  audioBuffer_ = audio;
  // processLocked computes no features itself, so this one call has to turn the sample into frames
  // for every chunk. It works over all pending audio, not just the first chunk's share.
  prepareFeaturesLocked(intakeTargetLocked());

  std::map<int64_t, int64_t> totals;
  std::optional<DiarizerTimelineUpdate> last;
  // Finalized segment lengths add up over the updates. Tentative ones are counted once, from the
  // last update only, because each update supersedes the tentative part before it.
  while (auto update = processLocked()) {
    for (const auto& segment : update->finalizedSegments) totals[segment.speakerIndex] += segment.length();
    last = std::move(update);
  }
  if (!last) {
    // Core plus right context in seconds: 0.08 * (6 + 7) = 1.04 with the defaults, 0.08 * (340 +
    // 40) = 30.4 for the high-context presets.
    const float seconds = static_cast<float>(SortformerConfig::subsamplingFactor) *
                          static_cast<float>(SortformerConfig::melStride) /
                          static_cast<float>(SortformerConfig::sampleRate) *
                          static_cast<float>(config_.chunkLen + config_.chunkRightContext);
    logger_.warning("Failed to enroll speaker " + who(named) + ": not enough audio was provided. Please provide at least " +
                    foundation::formatFixed(seconds, 2) + " seconds of speech.");
    return {nullptr, false};
  }
  for (const auto& segment : last->tentativeSegments) totals[segment.speakerIndex] += segment.length();

  std::optional<std::pair<int64_t, int64_t>> best;
  // The map runs in ascending slot order and the comparison is strict, so a tie goes to the lowest
  // slot: totals of 12 for slots 0 and 2 choose slot 0.
  for (const auto& [slot, total] : totals)
    if (!best || total > best->second) best = {slot, total};
  // Covers both no segments at all and segments whose lengths add up to nothing.
  if (!best || best->second < 1) {
    logger_.warning("Failed to enroll speaker " + who(named) + " because no speech detected");
    return {nullptr, true};
  }
  const int64_t slot = best->first;
  const auto speakers = timeline_->speakers();
  const auto existing = speakers.find(slot);
  // Only a slot that already carries a name can cause a refusal; an unnamed speaker there is
  // simply taken over.
  if (existing != speakers.end() && existing->second->name) {
    const std::string& old = *existing->second->name;
    if (!overwriting) {
      logger_.warning("Failed to enroll speaker " + who(named) + ": diarizer matched existing speaker '" + old +
                      "' at index " + std::to_string(slot) + " and overwritingAssignedSpeakerName=false");
      return {nullptr, false};
    }
    logger_.warning("Newly-enrolled speaker " + who(named) + " will overwrite the old one named " + old + " at index " +
                    std::to_string(slot));
  }
  auto speaker = timeline_->upsertSpeaker(named, slot);
  // A slot the timeline did not accept is not added to the kept ones.
  if (speaker) kept.insert(slot);
  return {speaker, true};
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  const std::vector<float> audio = normalized(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// Decoding and the sample check happen before the lock is taken, so a long file does not block
// other calls while it loads, and a bad one leaves the stream as it was.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  const std::vector<float> audio =
      AudioConverter(static_cast<double>(SortformerConfig::sampleRate), false).resampleAudioFile(audioFileURL);
  requireFiniteSamples(audio, &SortformerError::preprocessorFailed);
  std::lock_guard guard(lock_);
  return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// Processes a recording from its start with its own feature loader, bypassing the live buffers.
// Predictions are collected first and given to the timeline in one rebuild, so if a chunk throws,
// the timeline stays as the reset below left it.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(const std::vector<float>& audio,
                                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                                            bool finalizeOnCompletion,
                                                                            const ProgressCallback& progressCallback) {
  requireModelsLocked();
  // Untouched since the last reset, installation or enrollment: what the
  // speaker cache and the timeline hold are enrolled voices worth keeping.
  const bool keep = keepingEnrolledSpeakers.value_or(featureBuffer_.empty() && audioBuffer_.empty() &&
                                                     diarizerChunkIndex_ == 0);
  // Without this, the cache and FIFO would still hold voices from the earlier stream while the
  // timeline had forgotten them.
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  constexpr int64_t s = SortformerConfig::subsamplingFactor;
  const auto total = static_cast<int64_t>(audio.size());
  SortformerFeatureLoader loader(config_, audio);
  std::vector<float> confirmed, tentative;
  while (auto chunk = loader.next()) {
    // Offsets turn from mel frames into output frames, the left rounded to nearest and the right
    // rounded up. Left 8 gives 12 / 8 = 1, right 56 gives 63 / 8 = 7, and a shorter right of 20
    // gives 27 / 8 = 3.
    StreamingUpdateResult result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength,
                                                  (chunk->leftOffset + s / 2) / s, (chunk->rightOffset + s - 1) / s);
    confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
    if (progressCallback) {
      // Progress advances by 48 * 160 = 7680 samples per default chunk and is capped at the total:
      // 20000 samples report 7680, 15360, 20000. The callback runs with the lock held, and the
      // mutex is not recursive, so it must not call operations of this diarizer that lock.
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * SortformerConfig::melStride), total,
                       diarizerChunkIndex_);
    }
  }
  // Sizes are read before the vectors are moved into the timeline. Tentative frames count too: 100
  // confirmed and 7 tentative frames make 107.
  const auto values = static_cast<int64_t>(confirmed.size() + tentative.size());
  const int64_t frames = values / SortformerConfig::numSpeakers;
  if (config_.debugMode) {
    std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_ << ", totalProbs=" << values
              << ", totalFrames=" << frames << std::endl;
  }
  timeline_->rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  // Assigned only after the rebuild has succeeded, and replaces the count instead of adding to it,
  // because the recording is the whole timeline.
  numFramesProcessed_ = frames;
  return timeline_;
}

}  // namespace aurelo::sortformer
