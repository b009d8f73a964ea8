/*
 * Runs queued audio through an LS-EEND model chunk by chunk and turns the output into timeline
 * updates. Samples wait in session_; flushLocked takes whole chunks from it, runs model_ on them
 * and hands the joined probabilities to timeline_. Streaming, whole recordings and enrollment all
 * go through that one flush. framesFedToModel_ decides how much of a chunk is warm-up, and
 * finalized_ stops a stream from being finalized twice. The helpers ending in Locked expect lock_
 * to be held and call one another instead of the public methods, since std::mutex can't be locked
 * again by its holder.
 */
#include "aurelo/diarizer/lseend/lseend_diarizer.h"

#include <algorithm>
#include <map>
#include <set>

#include "aurelo/diarizer/lseend/lseend_error.h"

namespace aurelo {

DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() {
  DiarizerTimelineConfig config;
  config.numSpeakers = 1;
  config.frameDurationSeconds = 0.1f;
  config.onsetThreshold = 0.5f;
  config.offsetThreshold = 0.5f;
  config.onsetPadFrames = 0;
  config.offsetPadFrames = 0;
  config.minFramesOn = 0;
  config.minFramesOff = 0;
  config.maxStoredFrames = std::nullopt;
  config.activityType = DiarizerActivityType::sigmoids;
  config.storeSegments = true;
  return config;
}

// Without a model there is still an empty timeline, so timeline() and numFramesProcessed() work
// from the start. The settings are also kept in timelineConfig_, from which installLocked builds
// the model's own timeline.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(timelineConfig.value_or(defaultTimelineConfig()))),
      timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())),
      logger_("LSEENDDiarizer") {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
  std::lock_guard guard(lock_);
  installLocked(std::move(model));
}

// The session and timeline are built in locals before any member changes, so a throw from either
// leaves the installed model in use.
void LSEENDDiarizer::installLocked(std::shared_ptr<LSEENDModel> model) {
  if (!model) throw LSEENDError::notInitialized();
  const LSEENDMetadata& metadata = model->metadata();
  auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
  // Thresholds, padding and minimums carry over from the stored settings; only frame length and
  // speaker count come from the model. Padding is a count of frames, so 2 frames stay 2 whatever
  // the frame length.
  DiarizerTimelineConfig config = timelineConfig_;
  config.frameDurationSeconds = metadata.frameDurationSeconds;
  config.numSpeakers = metadata.maxSpeakers;
  auto timeline = std::make_shared<DiarizerTimeline>(config);
  model_ = std::move(model);
  session_ = std::move(session);
  timelineConfig_ = config;
  // This is a new object: a pointer obtained earlier from timeline() still refers to the old one.
  timeline_ = std::move(timeline);
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  std::lock_guard guard(lock_);
  // Must come first: if it throws, the counter and finalized_ still describe the stream that
  // remains installed.
  installLocked(std::move(model));
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler) {
  // Loading finishes before the other overload takes lock_, so a slow download doesn't hold up
  // readers.
  initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

bool LSEENDDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return model_ != nullptr;
}

// timeline() releases lock_ on return, so the count is read from the shared timeline without
// holding it. It counts frames the timeline has finalized, unlike framesFedToModel_.
int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline()->numFinalizedFrames(); }

std::optional<int64_t> LSEENDDiarizer::targetSampleRate() const {
  std::lock_guard guard(lock_);
  if (!model_) return std::nullopt;
  return model_->metadata().sampleRate;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::lock_guard guard(lock_);
  if (!model_) return std::nullopt;
  // Frames per second from seconds per frame: 0.1 s gives about 10.
  return 1.0 / static_cast<double>(model_->metadata().frameDurationSeconds);
}

std::optional<int64_t> LSEENDDiarizer::numSpeakers() const {
  std::lock_guard guard(lock_);
  if (!model_) return std::nullopt;
  return model_->metadata().maxSpeakers;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
  std::lock_guard guard(lock_);
  // Null is ignored, which keeps timeline_ non-null at all times; the rest of the class
  // dereferences it unchecked.
  if (timeline) timeline_ = std::move(timeline);
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
  std::lock_guard guard(lock_);
  return timelineConfig_;
}

int64_t LSEENDDiarizer::framesFedToModel() const {
  std::lock_guard guard(lock_);
  return framesFedToModel_;
}

void LSEENDDiarizer::addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Tested before the session, so empty input is accepted even when no model is installed.
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  session_->enqueueAudio(samples, sourceSampleRate, true);
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  addAudioLocked(samples, sourceSampleRate);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flushLocked(bool recordFrames,
                                                                  const ProgressCallback& progressCallback) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const LSEENDMetadata& m = model_->metadata();
  const int64_t perChunk = session_->samplesPerChunk();
  // Read before the loop, as emitting chunks uses up the queue; it serves as the fixed total for
  // progress. With 3 chunks of 8000 samples, the callback sees 8000, 16000 and 24000 of 24000.
  const int64_t ready = session_->readyChunks();
  std::vector<float> probabilities;
  probabilities.reserve(static_cast<size_t>(std::max<int64_t>(ready, 0) * m.maxSpeakers * m.chunkSize));
  int64_t chunks = 0;
  while (LSEENDInput* input = session_->emitNextChunk()) {
    if (recordFrames) {
      // Warm-up is whatever part of convDelay this chunk still covers. With chunkSize 5 and
      // convDelay 9, successive chunks get 5, then 9 - 5 = 4, then 0, since 9 - 10 is negative.
      // The counter must therefore be raised after this line.
      input->warmupFrames = std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
      framesFedToModel_ += m.chunkSize;
    }
    const auto frames = model_->predict(*input);
    probabilities.insert(probabilities.end(), frames.begin(), frames.end());
    ++chunks;
    // Runs with lock_ held, so a callback that calls a locking method of this diarizer would
    // deadlock.
    if (progressCallback) progressCallback(chunks * perChunk, ready * perChunk, chunks);
  }
  // Too little audio for a whole chunk is no error: it stays queued and the timeline isn't
  // touched. Otherwise all chunks of this call make a single update.
  if (probabilities.empty()) return std::nullopt;
  return timeline_->addPredictions(std::move(probabilities), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  std::lock_guard guard(lock_);
  return flushLocked(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  // Queueing and flushing share one hold of the lock, so no other call can slip its audio in
  // between.
  addAudioLocked(samples, sourceSampleRate);
  return flushLocked(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  // Later calls return nothing until a reset, an initialize or a new complete run clears the flag.
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  // The silence supplies the right context that the last real frames wait for. The flush must
  // follow it, and the timeline is finalized only after those frames arrive. The flag is set last,
  // so a throw on the way doesn't mark the stream as finished.
  session_->drainRightContextWithSilence(true);
  auto update = flushLocked(true, {});
  timeline_->finalize();
  finalized_ = true;
  return update;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::completeLocked(const std::function<void()>& enqueue,
                                                                 std::optional<bool> keepingEnrolledSpeakers,
                                                                 bool finalizeOnCompletion,
                                                                 const ProgressCallback& progressCallback) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // Without an explicit choice, enrolled speakers are kept only if the timeline holds no segments
  // yet. This has to be read before the timeline is reset below.
  const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(keep);
  // Comes after the resets, or session_->reset() would act on the new audio too. A throw from here
  // on leaves the old results cleared; there is no rollback as in enrollLocked.
  enqueue();
  // Without finalizing, no silence is added and finalized_ stays false, so the caller can add more
  // audio and finish with finalizeSession().
  if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
  flushLocked(true, progressCallback);
  if (finalizeOnCompletion) {
    timeline_->finalize();
    finalized_ = true;
  }
  // The live shared timeline, not a copy: a later reset() shows through this pointer.
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  return completeLocked([&]() REQUIRES(lock_) { addAudioLocked(samples, sourceSampleRate); }, keepingEnrolledSpeakers,
                        finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  // session_ can be used unchecked because completeLocked throws on a missing session before it
  // calls this.
  return completeLocked([&]() REQUIRES(lock_) { session_->enqueueAudioFile(audioFileURL); }, keepingEnrolledSpeakers,
                        finalizeOnCompletion, progressCallback);
}

void LSEENDDiarizer::reset() {
  std::lock_guard guard(lock_);
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  // Passing false drops enrolled speakers too, while the model stays installed.
  timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  // The timeline is left alone, so results remain readable after the model is released.
  model_.reset();
  session_.reset();
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
  std::lock_guard guard(lock_);
  return enrollLocked(withAudio, sourceSampleRate, named, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollLocked(std::span<const float> audio,
                                                              std::optional<double> sourceSampleRate,
                                                              const std::optional<std::string>& named,
                                                              bool overwriting) {
  if (!session_) throw LSEENDError::notInitialized();
  // Taken before any audio moves, so that both a refusal and an error can return to this exact
  // point. The session check stands outside the try because nothing has changed yet.
  const auto providerSnapshot = session_->takeSnapshot();
  const auto timelineSnapshot = timeline_->takeSnapshot();
  const int64_t framesBefore = framesFedToModel_;
  auto rollback = [&]() REQUIRES(lock_) {
    session_->rollback(providerSnapshot, false);
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = framesBefore;
  };
  try {
    if (timeline_->hasSegments()) {
      logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }
    // Pushes out what the stream still holds, so that the earlier speech lands in this flush and
    // not in the update weighed below.
    session_->drainRightContextWithSilence(true);
    flushLocked(true, {});

    // Collected after the stream's own flush and before the sample's, so slots the sample itself
    // opens don't count as taken. With a name given only named speakers are reserved; without one,
    // every existing speaker is.
    std::set<int64_t> reserved;
    for (const auto& [index, speaker] : timeline_->speakers())
      if (!named || speaker->name) reserved.insert(index);

    session_->enqueueAudio(audio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    // Passing false leaves framesFedToModel_ and the chunks' warmupFrames alone, though the output
    // still enters the timeline.
    const auto update = flushLocked(false, {});

    std::optional<int64_t> chosen;
    if (update && !update->finalizedSegments.empty()) {
      std::map<int64_t, float> weights;
      // A slot's weight is activity times length, summed over its segments: 0.9 over 10 frames
      // gives 9 and beats 0.5 over 16 frames, which gives 8.
      for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments})
        for (const auto& segment : *segments)
          weights[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
      std::optional<std::pair<int64_t, float>> free, any;
      // Finds the strongest slot overall and the strongest unreserved one. With weights 9 for slot
      // 0 and 4 for slot 1, and slot 0 reserved, slot 1 is chosen. The comparison is strict and
      // the map ascends, so a tie goes to the lower index.
      for (const auto& [index, weight] : weights) {
        if (!any || weight > any->second) any = {index, weight};
        if (!reserved.count(index) && (!free || weight > free->second)) free = {index, weight};
      }
      if (free) chosen = free->first;
      else if (any) chosen = any->first;
    }
    // A reserved slot gets here only when every slot heard was reserved. It is then refused if a
    // new name would replace the one it has, unless overwriting was asked for.
    if (chosen && (overwriting || !named || !reserved.count(*chosen))) {
      if (auto speaker = timeline_->upsertSpeaker(named, *chosen)) {
        // Clears the sample from the timeline but keeps the speakers. session_ is deliberately not
        // reset, as its state carries the voice; the zeroed counter makes the next audio start
        // with warm-up again.
        timeline_->reset(true);
        framesFedToModel_ = 0;
        return speaker;
      }
    }
  } catch (...) {
    // An enrollment that fails part-way must not leave its audio in the
    // stream or the timeline half changed.
    rollback();
    throw;
  }
  // Reached when no finalized speech was heard, the slot was refused or upsertSpeaker gave null;
  // the caller sees nullptr and an unchanged stream.
  rollback();
  return nullptr;
}

}  // namespace aurelo
