/*
 * Turns a recording into speaker segments one fixed-size chunk at a time.
 * performCompleteDiarization steps over the samples and hands each chunk to
 * processChunkWithSpeakerTracking, which runs segmentation, then embedding, then matching against
 * the speaker database, and lets createTimedSegments cut the frame activity into timed runs. The
 * database ties the chunks together: a voice can keep its id because its embedding is matched
 * again in the next chunk. The models must be set by initialize() first, and samples are checked
 * before a model runs.
 */
#include "aurelo/diarizer/online/diarizer_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "aurelo/shared/diarizer_error.h"
#include "aurelo/shared/finite_samples.h"

namespace aurelo {
namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// R x the whole number of seconds nearest `seconds` (halves away from
// zero); none when it is not finite or does not fit.
std::optional<int64_t> samplesOf(float seconds, int64_t sampleRate) {
  const double rounded = std::round(static_cast<double>(seconds));
  // 9.0e18 lies below the int64_t limit of about 9.22e18, so the cast below is defined. At 16000
  // Hz, 9.5 s rounds to 10 and gives 160000 samples, 0.4 s gives 0, and 1e30 s gives none.
  if (!std::isfinite(rounded) || std::fabs(rounded) > 9.0e18) return std::nullopt;
  int64_t product = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(rounded), sampleRate, &product)) return std::nullopt;
  return product;
}

}  // namespace

// With the default threshold of 0.7 the database gets limits of 0.84 and 0.56.
DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : config_(config),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration),
      logger_("Diarizer") {}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  // Built before `models` is moved from, and before models_ changes: if the extractor's
  // construction throws, the earlier extractor and models are both still in place.
  embeddingExtractor_ = std::make_unique<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
  if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
  requireFiniteSamples(samples, &DiarizerError::processingFailed);
  const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
  const auto segments = outputs.find("segments");
  // The frame count is read from the second dimension, so a shape with fewer than two dimensions
  // has to be refused before shape[1] is touched.
  if (segments == outputs.end() || !segments->second.multiArrayConstraint ||
      segments->second.multiArrayConstraint->shape.size() <= 1) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  const int64_t frames = segments->second.multiArrayConstraint->shape[1];
  // A single row of ones makes the whole clip count as one speaker. A negative dimension is
  // clamped to 0, since as size_t it would ask for a huge vector.
  const std::vector<std::vector<float>> mask{std::vector<float>(static_cast<size_t>(std::max<int64_t>(frames, 0)), 1.0f)};
  // The gate here is a fixed 10 frames; config_.minActiveFramesCount has no effect on this call.
  auto embeddings = embeddingExtractor_->getEmbeddings(samples, mask, 10.0f);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime,
                                                              const std::function<void(double)>& progressHandler) {
  if (!models_) throw DiarizerError::notInitialized();
  requireFiniteSamples(samples, &DiarizerError::processingFailed);
  const auto chunkSize = samplesOf(config_.chunkDuration, sampleRate);
  const auto overlapSize = samplesOf(config_.chunkOverlap, sampleRate);
  int64_t step = 0;
  // The order matters: both optionals are tested before they are dereferenced. With 10 s chunks
  // and 2 s overlap at 16000 Hz, the step is 160000 - 32000 = 128000 samples.
  if (!chunkSize || !overlapSize || __builtin_sub_overflow(*chunkSize, *overlapSize, &step) || *chunkSize <= 0) {
    throw DiarizerError::processingFailed("Chunk duration and overlap do not give a usable chunk size");
  }
  // A step of zero would never leave the first chunk.
  if (step <= 0) throw DiarizerError::processingFailed("Chunk overlap must be shorter than the chunk duration");

  const int64_t C = *chunkSize;
  const auto N = static_cast<int64_t>(samples.size());
  // One buffer serves the whole recording; each chunk clears and refills it.
  std::vector<float> buffer(static_cast<size_t>(C), 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings totals;
  for (int64_t k = 0; k < N;) {
    const int64_t length = std::min(N - k, C);
    const double offset = atTime + static_cast<double>(k) / static_cast<double>(sampleRate);
    ChunkTimings timings;
    auto chunkSegments =
        processChunkWithSpeakerTracking(samples.subspan(size_t(k), size_t(length)), offset, C, buffer, timings);
    segments.insert(segments.end(), std::make_move_iterator(chunkSegments.begin()),
                    std::make_move_iterator(chunkSegments.end()));
    // Comparing with N - step avoids computing k + step where it could overflow. For 26 s of audio
    // and an 8 s step, chunks start at 0, 8, 16 and 24 s; 24 is past 26 - 8 = 18, so next becomes
    // N and the loop ends.
    const int64_t next = k > N - step ? N : k + step;
    if (progressHandler) progressHandler(static_cast<double>(std::min(N, next)) / static_cast<double>(N));
    totals.segmentation += timings.segmentation;
    totals.embedding += timings.embedding;
    totals.clustering += timings.clustering;
    k = next;
  }
  if (progressHandler) progressHandler(1.0);

  const auto postStart = Clock::now();
  DiarizationResult result;
  result.segments = std::move(segments);
  const double postProcessing = secondsBetween(postStart, Clock::now());
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> database;
    // The embeddings are copied, so later calls that change the speaker database leave this result
    // as it was.
    for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, totals.segmentation, totals.embedding,
                                     totals.clustering, postProcessing);
  }
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                                  double chunkOffset, int64_t chunkSize,
                                                                                  std::vector<float>& buffer,
                                                                                  ChunkTimings& timings) {
  const auto start = Clock::now();
  if (buffer.size() != static_cast<size_t>(chunkSize)) buffer.assign(static_cast<size_t>(chunkSize), 0.0f);
  // A last chunk shorter than the buffer must be followed by silence; without the clearing, the
  // tail of the previous chunk would be analysed again at the wrong time.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min(chunk.size(), buffer.size()), buffer.begin());

  const auto segmented =
      segmentationProcessor_.getSegments(buffer, *models_->segmentationModel, SegmentationProcessor::windowSamples);
  const auto& frames = segmented.segments.at(0);
  const size_t speakers = frames.empty() ? 0 : frames.front().size();
  const auto segmentationEnd = Clock::now();
  timings.segmentation = secondsBetween(start, segmentationEnd);

  // Frames with two or more active speakers are left out of every mask.
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
  // Turns frames by speakers into speakers by frames. A frame {0, 1, 0} sets only masks[1][f],
  // while {1, 1, 0} sums to 2 and leaves that frame zero in each mask.
  for (size_t f = 0; f < frames.size(); ++f) {
    float sum = 0;
    for (float value : frames[f]) sum += value;
    if (sum >= 2) continue;
    for (size_t s = 0; s < speakers && s < frames[f].size(); ++s) masks[s][f] = frames[f][s];
  }
  // setEmbeddingExtractor can have removed the extractor while the models are present. Throwing
  // here comes after segmentation but before this chunk touches the database.
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();
  const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
  const auto embeddingEnd = Clock::now();
  timings.embedding = secondsBetween(segmentationEnd, embeddingEnd);

  const auto activities = calculateSpeakerActivities(frames);
  std::vector<std::string> speakerIds;
  for (size_t s = 0; s < speakers; ++s) {
    std::string id;
    // The comparison is strict: 10 active frames under the default gate get no id, 11 can. Unlike
    // the masks, activities also count frames with overlapped speech.
    if (s < activities.size() && s < embeddings.size() && activities[s] > config_.minActiveFramesCount &&
        validateEmbedding(embeddings[s])) {
      // Frames become seconds by the frame step, not the frame length: 60 fully active frames
      // count as 1.0125 s.
      const float duration = activities[s] * static_cast<float>(frameStepSeconds);
      if (const auto speaker = speakerManager_.assignSpeaker(embeddings[s], duration)) id = speaker->id;
    }
    // An empty id is pushed too, so that speakerIds[s] stays in line with embeddings[s] and
    // activities[s]; createTimedSegments drops the runs of speakers without an id.
    speakerIds.push_back(std::move(id));
  }
  timings.clustering = secondsBetween(embeddingEnd, Clock::now());

  return createTimedSegments(frames, SlidingWindow{chunkOffset, frameDurationSeconds, frameStepSeconds}, embeddings,
                             speakerIds, activities);
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const std::vector<std::vector<float>>& frames) {
  // The first frame sets the number of speakers; no frames give an empty result.
  std::vector<float> activities(frames.empty() ? 0 : frames.front().size(), 0.0f);
  for (const auto& frame : frames)
    for (size_t s = 0; s < activities.size() && s < frame.size(); ++s) activities[s] += frame[s];
  return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const std::vector<std::vector<float>>& frames, const SlidingWindow& window,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& activities) const {
  std::vector<TimedSpeakerSegment> segments;
  const auto F = static_cast<int64_t>(frames.size());
  auto value = [&](int64_t f, size_t s) { return s < frames[size_t(f)].size() ? frames[size_t(f)][s] : 0.0f; };
  for (size_t j = 0; j < activities.size(); ++j) {
    if (activities[j] < config_.minActiveFramesCount) continue;
    // `end` is the first frame after the run. Frames 100 to 159 arrive as 100 and 160 and last 60
    // x 0.016875 = 1.0125 s, enough for a minimum of 1 s but not for 1.02 s.
    auto close = [&](int64_t begin, int64_t end) {
      if (j >= speakerIds.size() || speakerIds[j].empty() || j >= embeddings.size()) return;
      const double startTime = window.time(begin);
      const double endTime = window.time(end);
      if (static_cast<float>(endTime - startTime) < config_.minSpeechDuration) return;
      const auto& embedding = embeddings[j];
      float squares = 0;
      for (float v : embedding) squares += v * v;
      // A lone run with 60 active frames over 60 frames and an embedding of length 5 scores 1 x
      // 0.5 = 0.5. The length factor stops growing at 10.
      const float quality =
          (activities[j] / static_cast<float>(end - begin)) * std::min(std::sqrt(squares) / 10.0f, 1.0f);
      segments.emplace_back(speakerIds[j], embedding, static_cast<float>(startTime), static_cast<float>(endTime),
                            quality);
    };
    std::optional<int64_t> open;
    for (int64_t f = 0; f < F; ++f) {
      bool othersLoud = false;
      for (size_t other = 0; other < frames[size_t(f)].size(); ++other)
        if (other != j && frames[size_t(f)][other] > 0.3f) othersLoud = true;
      // A weaker voice is kept during overlap: a value of 0.2 counts as active when another
      // speaker is at 0.5, but not when the others stay at or below 0.3.
      const bool active = value(f, j) > (othersLoud ? 0.15f : 0.3f);
      if (active && !open) open = f;
      if (!active && open) {
        close(*open, f);
        open.reset();
      }
    }
    // A voice still active in the last frame has no falling edge, so its run is closed at F.
    if (open) close(*open, F);
  }
  // Runs were collected speaker by speaker, so they are put in time order here; equal starts keep
  // speaker order. This holds within one chunk, and the caller appends chunks without sorting
  // again.
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  return segments;
}

}  // namespace aurelo
