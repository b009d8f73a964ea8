/*
 * Cuts a recording into windows, runs the segmentation model on them in batches and turns its
 * class scores into log-probabilities and per-frame speaker activity. process() creates one Run,
 * which its helpers share: readWindowBatch fills the input buffer and remembers the last window
 * read, readOutputs reads the scores, hands each window to the chunk handler and appends it to the
 * output. Batches have to go through in window order, because both the reuse of samples and the
 * chunk numbering build on the batch before. Statistics gathered on the way go to the log at the
 * end.
 */
#include "aurelo/diarizer/offline/offline_segmentation_processor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "aurelo/diarizer/vdsp_operations.h"
#include "aurelo/shared/zero_copy_feature_provider.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;

constexpr int64_t kBatchWindows = 32;
// Width of the weight matrices. powerset() names speakers 0 to 2, so a set with a higher speaker
// there needs more columns here.
constexpr int64_t kLocalSpeakers = 3;
// Limits for the logged distribution of winning probabilities; they do not influence the output.
constexpr double kThresholds[] = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string intList(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// Cancellation travels as an exception, so the output built so far is dropped.
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

// The model's output as dense float32: the array itself when it is one,
// else a converted copy.
std::shared_ptr<coreml::MLMultiArray> denseFloats(const std::shared_ptr<coreml::MLMultiArray>& array) {
  // The result can be the model's own array, so a caller reading through its raw pointer has to
  // hold the shared pointer meanwhile.
  if (array->dataType() == MLMultiArrayDataType::float32 && array->isContiguous()) return array;
  auto copy = std::make_shared<coreml::MLMultiArray>(array->shape(), MLMultiArrayDataType::float32);
  coreml::copyElements(*array, *copy);
  return copy;
}

}  // namespace

// Everything one process() call keeps.
struct OfflineSegmentationProcessor::Run {
  // The first three members refer to process()'s arguments, so a Run must not outlive that call.
  const AudioSampleSource& source;
  const OfflineDiarizerConfig& config;
  const SegmentationChunkHandler& handler;
  const bool keepLogProbs;
  int64_t windowSamples = 0, stepSamples = 0, totalSamples = 0;
  bool handlerActive = false;

  std::vector<float> window;  // the reused window buffer
  // Start of the window now held in `window`, unset until the first read. It lasts across batches,
  // so the first window of a batch can reuse the last one of the batch before.
  std::optional<int64_t> previousStart;

  // One slot per powerset class. readOutputs leaves out classes above 7, which would write past
  // the end.
  std::vector<double> classSums = std::vector<double>(8, 0.0);
  std::vector<int64_t> classCounts = std::vector<int64_t>(8, 0);
  std::vector<int64_t> buckets = std::vector<int64_t>(std::size(kThresholds), 0);
  // speechFrames counts frames whose winning class has a speaker, maskFrames those whose
  // probability of speech reaches the onset threshold; the two can differ.
  int64_t speechFrames = 0, maskFrames = 0, windows = 0, chunkCounter = 0;
  double winningSum = 0, emptySum = 0, winningMin = 1.0, winningMax = 0.0;
  Clock::duration prepareTime{}, predictionTime{};
  bool warnedClasses = false;

  SegmentationOutput output;
};

// The position in the table is the class number, so the order has to match the model's classes.
// Entry 0 must stay the empty set, because readOutputs takes probability 0 as that of silence.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  static const std::vector<std::vector<int>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

void OfflineSegmentationProcessor::emitProfileLog(const std::string& text) {
  const std::string line = "[Profiling] " + text + "\n";
  // write() may take only part of the line, so the loop carries on from the first byte not yet
  // written.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A static method has no logger_ to use, hence a logger of its own.
      static const AppLogger profilingLogger("OfflineSegmentation");
      profilingLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
      return;
    }
    written += size_t(n);
  }
}

// Makes one prediction on a single silent window; its result is dropped and its time is not
// counted in the timings. An error is only logged here, since a model that also fails on real
// input throws again in process(), where the caller sees it.
void OfflineSegmentationProcessor::performWarmup(const coreml::MLModel& model, int64_t windowSamples) {
  try {
    auto buffer = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                                    {1, 1, windowSamples}, MLMultiArrayDataType::float32);
    std::memset(buffer->dataPointer(), 0, size_t(windowSamples) * sizeof(float));
    model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::featureValue(buffer)}}));
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
  }
}

void OfflineSegmentationProcessor::readWindowBatch(Run& run, const std::vector<int64_t>& starts, float* batch) const {
  const auto begin = Clock::now();
  const int64_t N = run.windowSamples, S = run.stepSamples, T = run.totalSamples;
  float* window = run.window.data();
  for (size_t b = 0; b < starts.size(); ++b) {
    const int64_t start = starts[b];
    // With windows of 10 s every 2 s at 16 kHz, N is 160000 and S is 32000: 128000 samples move to
    // the front and 32000 are read. When the step is as long as the window nothing overlaps, and
    // the window is read whole.
    if (S < N && run.previousStart && start == *run.previousStart + S) {
      // Overlapping windows: keep what the last one read, read only the new step.
      std::memmove(window, window + S, size_t(N - S) * sizeof(float));
      const int64_t from = start + (N - S);
      // The new part can lie wholly past the end: with T = 1024005 and start = 1024000, `from` is
      // 1152000 and T - from is negative. The clamp makes that 0, so nothing is read and the step
      // is filled with zeros.
      const int64_t count = std::clamp<int64_t>(T - from, 0, S);
      if (count > 0) run.source.copySamples(window + (N - S), from, count);
      std::fill(window + (N - S) + count, window + N, 0.0f);
    } else {
      const int64_t count = std::clamp<int64_t>(T - start, 0, N);
      if (count > 0) run.source.copySamples(window, start, count);
      std::fill(window + count, window + N, 0.0f);
    }
    run.previousStart = start;
    // Windows lie one after another in the batch. The copy left in `window` is what the next
    // window slides from, even when the next batch uses another buffer.
    std::memcpy(batch + int64_t(b) * N, window, size_t(N) * sizeof(float));
  }
  run.prepareTime += Clock::now() - begin;
}

void OfflineSegmentationProcessor::readOutputs(Run& run, const coreml::MLFeatureProvider& output,
                                               const std::vector<int64_t>& starts) const {
  // "segments" is preferred to "log_probs"; failing both, the loop over the output names takes the
  // first multi-array it meets. The names are gathered in either case for the error text.
  std::shared_ptr<coreml::MLMultiArray> scores;
  for (const char* name : {"segments", "log_probs"})
    if (auto value = output.featureValue(name); value && value->multiArrayValue()) {
      scores = value->multiArrayValue();
      break;
    }
  std::vector<std::string> names;
  for (const auto& name : output.featureNames()) {
    names.push_back("\"" + name + "\"");
    if (!scores)
      if (auto value = output.featureValue(name); value && value->multiArrayValue()) scores = value->multiArrayValue();
  }
  if (!scores) {
    std::string list = "[";
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                    list + "]");
  }
  const auto& shape = scores->shape();
  if (shape.size() != 2 && shape.size() != 3)
    throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + intList(shape));
  // An output without a batch dimension counts as one window, so for three starts only the first
  // yields a chunk.
  const int64_t B = shape.size() == 2 ? 1 : shape[0], F = shape[shape.size() - 2], C = shape.back();
  if (F < 1 || C < 1)
    throw OfflineDiarizationError::processingFailed("Segmentation output has no frames or classes: shape " + intList(shape));
  const int64_t P = int64_t(powerset().size());
  if (C > P)
    logger_.error("Segmentation model returned " + std::to_string(C) + " classes but only " + std::to_string(P) +
                  " powerset entries available");
  // `values` points into this array's storage, so `dense` has to stay in scope while scores are
  // read.
  const auto dense = denseFloats(scores);
  const float* values = static_cast<const float*>(dense->dataPointer());
  const double frameDuration = run.config.segmentation.windowDurationSeconds / double(F);
  const auto sampleRate = double(run.config.segmentation.sampleRate);
  const float onset = run.config.segmentation.speechOnsetThreshold;
  std::vector<float> row(static_cast<size_t>(C));
  // Rows beyond the windows asked for are ignored, and a window without a row leaves no chunk.
  for (int64_t b = 0; b < int64_t(starts.size()) && b < B; ++b) {
    SegmentationChunk chunk;
    chunk.chunkIndex = run.chunkCounter;
    chunk.chunkOffsetSeconds = double(starts[size_t(b)]) / sampleRate;
    chunk.frameDuration = frameDuration;
    chunk.logProbs = FrameMatrix(F, C);
    chunk.speakerWeights = FrameMatrix(F, kLocalSpeakers);
    for (int64_t f = 0; f < F; ++f) {
      // Scores are ordered by window, frame and class: with F = 20000 and C = 8, frame 2 of window
      // 1 starts at (20000 + 2) * 8 = 160016.
      const float* frame = values + (b * F + f) * C;
      row.assign(frame, frame + C);
      int64_t winner = 0;
      // The strict comparison below keeps the lower class on a tie, so a row of equal scores goes
      // to class 0, silence.
      float best = -std::numeric_limits<float>::max();
      for (int64_t c = 0; c < C; ++c)
        if (row[size_t(c)] > best) {
          best = row[size_t(c)];
          winner = c;
        }
      // Subtracting this makes the row's probabilities sum to 1, whether the model gave raw scores
      // or log-probabilities. Eight scores of 2 become 2 - (2 + ln 8) = -2.079 each, a probability
      // of 0.125.
      const float normaliser = VDSPOperations::logSumExp(row);
      auto logRow = chunk.logProbs.row(f);
      std::vector<double> probability(static_cast<size_t>(C));
      for (int64_t c = 0; c < C; ++c) {
        logRow[size_t(c)] = row[size_t(c)] - normaliser;
        probability[size_t(c)] = std::exp(double(logRow[size_t(c)]));
      }
      for (int64_t c = 0; c < std::min(P, C); ++c) run.classSums[size_t(c)] += probability[size_t(c)];
      if (winner < P) run.classCounts[size_t(winner)] += 1;
      // Folds classes past the table into its last set: a winner of 8 or 9 is read as class 7, all
      // three speakers.
      const int64_t k = std::min(winner, P - 1);
      auto weights = chunk.speakerWeights.row(f);
      for (int s : powerset()[size_t(k)]) weights[size_t(s)] = 1.0f;
      if (!powerset()[size_t(k)].empty()) {
        run.speechFrames += 1;
        const double w = k < C ? probability[size_t(k)] : 0.0;
        run.winningMin = std::min(run.winningMin, w);
        run.winningMax = std::max(run.winningMax, w);
        run.winningSum += w;
        run.emptySum += probability[0];
        for (size_t t = 0; t < std::size(kThresholds); ++t)
          if (w >= kThresholds[t]) run.buckets[t] += 1;
      }
      // Speech here is everything but class 0, whichever class won. If silence has 0.4 and three
      // speakers 0.2 each, silence wins the frame, yet speech has 0.6 and would reach an onset of
      // 0.5.
      if (std::clamp(1.0 - probability[0], 0.0, 1.0) >= double(onset)) run.maskFrames += 1;
    }
    run.output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
    // Has to come before the moves below, which take the matrices out of the chunk.
    if (run.handlerActive && run.handler(chunk) == SegmentationChunkContinuation::stop) run.handlerActive = false;
    if (run.chunkCounter == 0) {
      std::vector<int64_t> counts(kLocalSpeakers, 0);
      for (int64_t f = 0; f < F; ++f)
        for (int64_t s = 0; s < kLocalSpeakers; ++s)
          if (chunk.speakerWeights.at(f, s) >= onset) counts[size_t(s)] += 1;
      logger_.debug("Chunk 0 speaker frame counts: " + intList(counts));
    }
    if (run.keepLogProbs) run.output.logProbs.push_back(std::move(chunk.logProbs));
    run.output.speakerWeights.push_back(std::move(chunk.speakerWeights));
    // Overwritten by each window. The frame total in process() multiplies the last F by the number
    // of windows, which relies on the model giving the same F for each batch.
    run.output.numFrames = F;
    run.output.frameDuration = frameDuration;
    run.chunkCounter += 1;
    run.windows += 1;
  }
}

// Works in rounds: collect starts, fill a pooled buffer, predict, read the scores. Cancellation is
// looked at after the warmup and on both sides of predicting and reading, so a batch whose
// prediction has begun is handed out whole before the exception.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stop, bool keepLogProbs) {
  Run run{audioSource, config, chunkHandler, keepLogProbs};
  run.totalSamples = audioSource.sampleCount();
  if (run.totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();
  run.windowSamples = config.samplesPerWindow();
  run.stepSamples = config.samplesPerStep();
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(run.windowSamples) +
                ", stepSize=" + std::to_string(run.stepSamples) + ", totalSamples=" + std::to_string(run.totalSamples));
  run.window.assign(size_t(run.windowSamples), 0.0f);
  // A missing handler counts as stopped from the outset; calling an empty std::function would
  // throw.
  run.handlerActive = bool(chunkHandler);
  performWarmup(segmentationModel, run.windowSamples);
  checkCancellation(stop);
  for (int64_t next = 0;;) {
    std::vector<int64_t> starts;
    // A window starts at each step below the end, however much of it is padding: 160000 samples
    // give starts 0, 32000, 64000, 96000 and 128000. The step must be positive, or `next` would
    // never reach the end.
    for (; next < run.totalSamples && int64_t(starts.size()) < kBatchWindows; next += run.stepSamples) starts.push_back(next);
    if (starts.empty()) {
      // The first round has at least one start because totalSamples is above 0, so a count of 0
      // here means the model returned no rows.
      if (run.windows == 0) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
      break;
    }
    const auto n = int64_t(starts.size());
    // The batch size is part of the key because the last batch can be shorter and needs a buffer
    // of its own shape.
    auto input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(run.windowSamples),
        {n, 1, run.windowSamples}, MLMultiArrayDataType::float32);
    readWindowBatch(run, starts, static_cast<float*>(input->dataPointer()));
    checkCancellation(stop);
    const auto begin = Clock::now();
    const auto output =
        segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::featureValue(input)}}));
    run.predictionTime += Clock::now() - begin;
    readOutputs(run, *output, starts);
    checkCancellation(stop);
  }
  run.output.numChunks = int64_t(run.output.speakerWeights.size());
  run.output.numSpeakers = kLocalSpeakers;

  int64_t total = 0;
  for (int64_t c : run.classCounts) total += c;
  if (total >= 1)
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(total - run.classCounts[0]) +
                  " totalFrames=" + std::to_string(total) + " speechRatio=" +
                  foundation::formatFixed(double(total - run.classCounts[0]) / double(total), 3) +
                  " avgNonSpeechProb=" + foundation::formatFixed(run.classSums[0] / double(total), 3));
  const int64_t frames = run.output.numChunks * run.output.numFrames;
  if (frames >= 1)
    logger_.debug("Segmentation mask speech frames = " + std::to_string(run.maskFrames) + " / " + std::to_string(frames) +
                  " (ratio=" + foundation::formatFixed(double(run.maskFrames) / double(frames), 3) + ", speechSeconds≈" +
                  foundation::formatFixed(double(run.maskFrames) * run.output.frameDuration, 1) + "s)");
  if (run.speechFrames >= 1) {
    const double speech = double(run.speechFrames);
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(run.speechFrames) +
                  ", avg=" + foundation::formatFixed(run.winningSum / speech, 3) +
                  ", min=" + foundation::formatFixed(run.winningMin, 3) + ", max=" + foundation::formatFixed(run.winningMax, 3));
    std::string distribution;
    // The counts are cumulative: a frame won with 0.96 is in the first five, from 0.5 to 0.95.
    for (size_t t = 0; t < std::size(kThresholds); ++t)
      distribution += (t ? ", " : "") + std::string("≥") + foundation::formatFixed(kThresholds[t], 3) + ":" +
                      std::to_string(run.buckets[t]);
    logger_.debug("Winning probability distribution " + distribution);
    logger_.debug("Empty-class probability on speech frames: avg=" + foundation::formatFixed(run.emptySum / speech, 3));
  }
  if (run.windows >= 1) {
    const double prepare = milliseconds(run.prepareTime), predict = milliseconds(run.predictionTime);
    const double windows = double(run.windows);
    const std::string timing = "Segmentation timings: windows=" + std::to_string(run.windows) +
                               " prepareTotal=" + foundation::formatFixed(prepare, 2) + "ms (perWindow=" +
                               foundation::formatFixed(prepare / windows, 4) + "ms) predictionTotal=" +
                               foundation::formatFixed(predict, 2) + "ms (perWindow=" +
                               foundation::formatFixed(predict / windows, 4) + "ms)";
    logger_.debug(timing);
    emitProfileLog(timing);
  }
  // `output` is a member and not a local variable, so a plain return would copy all the matrices.
  return std::move(run.output);
}

}  // namespace aurelo
