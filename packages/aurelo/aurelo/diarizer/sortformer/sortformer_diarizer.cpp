/*
 * Runs the live path from audio samples to timeline updates. Samples are checked and resampled
 * outside the lock, queued in audioBuffer_, turned into mel frames in featureBuffer_, cut into
 * overlapping chunks and run through the model, which advances state_ from chunk to chunk.
 * Confirmed predictions accumulate over a call, while only the newest tentative ones survive.
 * Methods ending in Locked expect lock_ to be held, and a model must be installed before chunks
 * can run. Finalizing promotes the last tentative frames and closes the session until the buffers
 * are reset.
 */
#include "aurelo/diarizer/sortformer/sortformer_diarizer.h"

#include <algorithm>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "aurelo/diarizer/sortformer/sortformer_mel_spectrogram.h"
#include "aurelo/shared/finite_samples.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"

namespace aurelo::sortformer {
namespace {

constexpr int64_t kBands = SortformerConfig::melFeatures;
constexpr int64_t kFFTSize = 512;
// The zeros a whole-signal computation pads before the first sample.
constexpr int64_t kLeadingZeros = kFFTSize / 2;

// Predictions are laid out as frames x 4 values, so the timeline needs exactly that many slots; a
// different count from the caller is overwritten.
DiarizerTimelineConfig withSortformerSlots(DiarizerTimelineConfig config) {
  config.numSpeakers = SortformerConfig::numSpeakers;
  return config;
}

std::string sizesText(int64_t chunkLen, int64_t left, int64_t right, int64_t fifo, int64_t cache) {
  return "(chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
         ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
         ", spkcacheLen=" + std::to_string(cache) + ")";
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : SortformerDiarizer(std::move(config),
                         std::make_shared<DiarizerTimeline>(withSortformerSlots(std::move(timelineConfig)))) {}

// Members initialise in declaration order, so config_ is ready when stateUpdater_ and state_ read
// it. The body is needed as well: leadingZeros_ starts at 0 and only the reset sets the 256 zeros
// owed before the first sample. It also resets a timeline handed in from elsewhere, dropping its
// speakers.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, std::shared_ptr<DiarizerTimeline> timeline)
    : config_(std::move(config)),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_),
      timeline_(std::move(timeline)),
      state_(config_),
      melSpectrogram_(sortformerMelSpectrogram()) {
  std::lock_guard guard(lock_);
  resetBuffersLocked(false);
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
  // Read before the models are moved into install.
  const double seconds = models.compilationDuration();
  install(std::move(models), nullptr);
  logger_.info("Sortformer initialized in " + foundation::formatFixed(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  install(std::move(models), "Sortformer initialized with pre-loaded models");
}

// The model, a fresh streaming state and empty buffers are swapped in under one lock, so no chunk
// can pair the new model with a cache or FIFO filled by the previous one. A null message means the
// caller logs its own line.
void SortformerDiarizer::install(SortformerModels models, const char* message) {
  checkAgainstModel(models);
  {
    std::lock_guard guard(lock_);
    models_ = std::move(models);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
  }
  if (message) logger_.info(message);
}

// A mismatch is logged and never thrown, so installation goes ahead. A model without embedded
// sizes is not checked at all.
void SortformerDiarizer::checkAgainstModel(const SortformerModels& models) const {
  const auto embedded = models.embeddedConfig();
  if (!embedded) return;
  const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                              config_.fifoLen, config_.spkcacheLen};
  if (*embedded == ours) return;
  logger_.error(
      "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect and "
      "much slower diarization (issue #726). diarizer" +
      sizesText(ours.chunkLen, ours.chunkLeftContext, ours.chunkRightContext, ours.fifoLen, ours.spkcacheLen) +
      " vs model" +
      sizesText(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
                embedded->spkcacheLen) +
      ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// This waits for a running operation to release the lock, so the token has to be set before the
// call it should cancel. Requesting the stop on its source does not involve this lock.
void SortformerDiarizer::setStopToken(std::stop_token token) {
  std::lock_guard guard(lock_);
  stop_ = std::move(token);
}

// Returns a copy, so the caller's view does not change with later chunks.
SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

// One output frame lasts 0.08 s, which gives about 12.5 frames per second.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
  return 1.0 / static_cast<double>(config_.frameDurationSeconds());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const { return timeline_; }

// Uses no guarded member, so callers run it before taking the lock; a rejected sample therefore
// leaves the queue untouched. Without a source rate the samples are taken to be at 16 kHz already.
std::vector<float> SortformerDiarizer::normalized(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) const {
  requireFiniteSamples(samples, &SortformerError::preprocessorFailed);
  const auto target = static_cast<double>(SortformerConfig::sampleRate);
  if (!sourceSampleRate || *sourceSampleRate == target || samples.empty()) return {samples.begin(), samples.end()};
  return AudioConverter(target, false).resampleWithAVAudio({samples.begin(), samples.end()}, *sourceSampleRate, target);
}

void SortformerDiarizer::requireModelsLocked() const {
  if (!models_) throw SortformerError::notInitialized();
}

// Puts the intake back at the start of a stream, owing the leading zeros again. The streaming
// state, the timeline, the frame count and finalized_ are left alone, which lets enrollment drop
// its audio yet keep what the model state learned.
void SortformerDiarizer::clearIntakeLocked() {
  audioBuffer_.clear();
  featureBuffer_.clear();
  lastAudioSample_ = 0;
  leadingZeros_ = kLeadingZeros;
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
}

// Does not touch state_; callers that want a fresh speaker cache replace it themselves.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  clearIntakeLocked();
  numFramesProcessed_ = 0;
  finalized_ = false;
  timeline_->reset(keepingSpeakers);
  // Room for one full chunk plus one more core: with the defaults (112 + 48) * 128 = 20480 floats.
  featureBuffer_.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) * kBands));
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  prepareFeaturesLocked(intakeTargetLocked());
}

// Counted from the front of featureBuffer_, left context included. With the defaults the first
// chunk needs 48 + 0 + 56 = 104 frames; afterwards startFeat_ is 8 and the target is 112.
int64_t SortformerDiarizer::intakeTargetLocked() const {
  return config_.coreFrames() + startFeat_ + config_.chunkRightContext * SortformerConfig::subsamplingFactor;
}

// Features are computed only when the buffered frames fall short of the next
// chunk, over all pending audio at once. The frames continue one grid, frame
// j centred on sample 160 j of the stream: the buffer keeps exactly the
// samples (and, at the start, the zeros) that the next frame's window needs,
// so every streamed frame equals the one a whole-signal computation gives
// and the timeline keeps time with the audio.
void SortformerDiarizer::prepareFeaturesLocked(int64_t targetFrames) {
  const auto n = static_cast<int64_t>(audioBuffer_.size());
  if (n == 0 || n < SortformerConfig::melWindow) return;
  const int64_t have = static_cast<int64_t>(featureBuffer_.size()) / kBands;
  const int64_t need = targetFrames - have;
  if (need < 1) return;
  // The first batch must fill a whole window, later frames cost one stride each. For 104 first
  // frames that is 400 + 103 * 160 = 16880 samples; 48 further frames ask for 7680.
  const int64_t required =
      have > 0 ? need * SortformerConfig::melStride : SortformerConfig::melWindow + (need - 1) * SortformerConfig::melStride;
  // Short of one whole transform there is no complete frame to add.
  if (n < required || leadingZeros_ + n < kFFTSize) return;
  // The owed zeros are put in front of a copy, so audioBuffer_ itself holds real samples only.
  std::vector<float> padded;
  if (leadingZeros_ > 0) {
    padded.assign(static_cast<size_t>(leadingZeros_), 0.0f);
    padded.insert(padded.end(), audioBuffer_.begin(), audioBuffer_.end());
  }
  // lastAudioSample_ is the sample just before audioBuffer_, or 0 at the start of the stream, so
  // the computation has its predecessor across the cut.
  const FlatMelResult mel = melSpectrogram_.computeFlatTransposed(leadingZeros_ > 0 ? padded : audioBuffer_,
                                                                  lastAudioSample_, PaddingMode::prePadded);
  if (mel.melLength < 1) return;
  featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(), mel.mel.begin() + mel.melLength * kBands);
  // Each frame moves the grid on by 160 samples, and the zeros are used up before any audio. 104
  // frames consume 16640 samples: 256 zeros and 16384 of audio. What remains is the overlap the
  // next frame's window needs.
  const int64_t consumed = SortformerConfig::melStride * mel.melLength;
  const int64_t fromZeros = std::min(leadingZeros_, consumed);
  leadingZeros_ -= fromZeros;
  const int64_t fromAudio = std::min(n, consumed - fromZeros);
  if (fromAudio > 0) {
    // Has to be read before the erase removes it.
    lastAudioSample_ = audioBuffer_[static_cast<size_t>(fromAudio - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + fromAudio);
  }
}

// Cuts one chunk and moves the cursor past its core. The right context is copied but stays in the
// buffer, because it becomes the core of later chunks.
std::optional<SortformerDiarizer::Chunk> SortformerDiarizer::cutNextChunkLocked() {
  const int64_t lc = config_.chunkLeftContext * SortformerConfig::subsamplingFactor;
  const int64_t rc = config_.chunkRightContext * SortformerConfig::subsamplingFactor;
  const int64_t frames = static_cast<int64_t>(featureBuffer_.size()) / kBands;
  const int64_t end = std::min(frames, startFeat_ + config_.coreFrames());
  // With a right context, a core cut short by the end of the buffer always fails the second test,
  // so the cursor waits until the whole chunk is there.
  if (startFeat_ >= end || frames < end + rc) return std::nullopt;
  // Nothing precedes the first chunk, so it has no left context: 104 frames with the defaults,
  // against 112 for later ones.
  const int64_t left = std::min(startFeat_, lc);
  Chunk chunk{std::vector<float>(featureBuffer_.begin() + (startFeat_ - left) * kBands,
                                 featureBuffer_.begin() + (end + rc) * kBands),
              end + rc - startFeat_ + left};
  startFeat_ = end;
  // Exactly the left context stays before the cursor.
  const int64_t k = end - lc;
  if (k >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + k * kBands);
    startFeat_ -= k;
  }
  return chunk;
}

// The caller must have checked that a model is installed. The stop request is tested before the
// model runs, so a cancelled call leaves state_ as the previous chunk left it.
StreamingUpdateResult SortformerDiarizer::runChunkLocked(const std::vector<float>& features, int64_t melFrames,
                                                         int64_t leftContext, int64_t rightContext) {
  if (stop_.stop_requested()) throw dispatch::CancellationError();
  SortformerModels::MainModelOutput out = models_->runMainModel(features, melFrames, state_.spkcache,
                                                                state_.spkcacheLength, state_.fifo, state_.fifoLength);
  // Only the embeddings of valid frames are passed on, 512 values each. The limit is held between
  // zero and the size of the output, so first() cannot run past the end.
  const int64_t valid = std::max<int64_t>(0, out.chunkLength) * SortformerConfig::preEncoderDims;
  const auto kept = std::min(out.chunkEmbeddings.size(), static_cast<size_t>(valid));
  return stateUpdater_.streamingUpdate(state_, std::span<const float>(out.chunkEmbeddings).first(kept),
                                       out.predictions, leftContext, rightContext);
}

// Runs every chunk the buffered features allow and merges them into one result. An empty result is
// how callers' loops learn that more features are needed.
std::optional<DiarizerChunkResult> SortformerDiarizer::runReadyChunksLocked() {
  requireModelsLocked();
  std::vector<float> confirmed, tentative;
  int64_t confirmedFrames = 0;
  while (auto chunk = cutNextChunkLocked()) {
    // Matches cutNextChunkLocked, which gives the first chunk no left frames.
    const int64_t left = diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext;
    StreamingUpdateResult result = runChunkLocked(chunk->features, chunk->melFrames, left, config_.chunkRightContext);
    confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
    confirmedFrames += result.confirmedFrameCount();
    // Replaced rather than appended: the next chunk starts where this core ended and predicts the
    // same frames again with more context.
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
  }
  if (confirmed.empty()) return std::nullopt;
  const auto tentativeFrames = static_cast<int64_t>(tentative.size()) / SortformerConfig::numSpeakers;
  return DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), confirmedFrames, std::move(tentative),
                             tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
  auto result = runReadyChunksLocked();
  if (!result) return std::nullopt;
  DiarizerTimelineUpdate update = timeline_->addChunk(*result);
  // Counted only once the timeline has the frames, so the two never disagree.
  numFramesProcessed_ += result->finalizedFrameCount;
  return update;
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  const std::vector<float> audio = normalized(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  appendAudioLocked(audio);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

// Queuing and processing share one lock, so no other call can reset the stream between them.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
  const std::vector<float> audio = normalized(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  appendAudioLocked(audio);
  return processLocked();
}

// Drains the remaining chunks, then adds their confirmed frames and the last tentative ones to the
// timeline as finalized. Once finalized_ is set, a further call returns nothing until the buffers
// are reset.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  requireModelsLocked();
  if (finalized_) return std::nullopt;
  std::vector<float> collected;
  std::optional<std::vector<float>> lastTentative;
  while (true) {
    // Unlike process(), this computes features again before each pass, since cutting chunks moves
    // the target forward and pending audio may now suffice.
    prepareFeaturesLocked(intakeTargetLocked());
    auto result = runReadyChunksLocked();
    if (!result) break;
    collected.insert(collected.end(), result->finalizedPredictions.begin(), result->finalizedPredictions.end());
    lastTentative = std::move(result->tentativePredictions);
  }
  // If no chunk ran here, the tentative frames are those the timeline already holds from earlier
  // processing.
  const std::vector<float> tail = lastTentative ? *lastTentative : timeline_->tentativePredictions();
  collected.insert(collected.end(), tail.begin(), tail.end());
  std::optional<DiarizerTimelineUpdate> update;
  if (!collected.empty()) {
    // Two chunks of 6 confirmed frames with 7 tentative ones give 19 frames, or 76 values. The
    // count is taken before the vector is moved away.
    const auto frames = static_cast<int64_t>(collected.size()) / SortformerConfig::numSpeakers;
    update = timeline_->addPredictions(std::move(collected), {});
    numFramesProcessed_ += frames;
  }
  timeline_->finalize();
  // Set last, so an exception above does not mark the session as closed.
  finalized_ = true;
  return update;
}

// The installed model stays, so processing can go on at once with an empty speaker cache.
void SortformerDiarizer::reset() {
  std::lock_guard guard(lock_);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

// Drops the model too: isAvailable() turns false and processing throws notInitialized until
// initialize is called again.
void SortformerDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

}  // namespace aurelo::sortformer
