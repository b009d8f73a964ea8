/*
 * Turns segmentation windows and their audio into embeddings, at most one per speaker and window,
 * each with its PLDA projection. Windows from the stream collect in a filter-bank batch; when it
 * runs, each speaker's mask is checked, resampled to the embedding model's length and used to
 * weight the window's features. The resulting records wait in a second queue until flushPLDA
 * projects them and moves them to the results. Queues, cache and counters live in a Run made for
 * each call, which keeps the methods const. The filter-bank queue must be emptied before the PLDA
 * queue, because it feeds it.
 */
#include "aurelo/diarizer/offline/offline_embedding_extractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "aurelo/diarizer/offline/offline_segmentation_processor.h"
#include "aurelo/shared/zero_copy_feature_provider.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using SkipKind = OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind;

constexpr const char* kFbankInput = "audio";
// Names both the filter-bank model's output and the embedding model's input, so one constant ties
// the two models together.
constexpr const char* kFbankOutput = "fbank_features";
constexpr const char* kWeightsInput = "weights";
constexpr const char* kEmbeddingOutput = "embedding";
// A speaker counts as active in a frame above this weight, both when overlap is detected and when
// a record's first and last frames are found.
constexpr float kActiveWeight = 0.001f;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An average for the log, giving 0 when nothing was counted so that no division by zero is
// printed.
std::string per(double total, int64_t count, int digits) {
  return foundation::formatFixed(count > 0 ? total / double(count) : 0.0, digits);
}

std::string joined(const std::vector<int64_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "×" : "") + std::to_string(shape[i]);
  return text;
}

[[noreturn]] void fail(const AppLogger& logger, const std::string& message) {
  logger.error(message);
  throw OfflineDiarizationError::processingFailed(message);
}

// The pointer leads into the given map, so it is valid only as long as the model's description is.
const coreml::MLFeatureDescription* feature(const std::map<std::string, coreml::MLFeatureDescription>& features,
                                           const std::string& name) {
  auto it = features.find(name);
  return it == features.end() ? nullptr : &it->second;
}

// Past the end the last value repeats, and an empty fallback gives 1: for {1, 80} index 5 yields
// 80.
int64_t fallbackValue(const std::vector<int64_t>& fallback, size_t i) {
  if (i < fallback.size()) return fallback[i];
  return fallback.empty() ? 1 : fallback.back();
}

std::vector<int64_t> raised(std::vector<int64_t> shape) {
  for (int64_t& d : shape) d = std::max<int64_t>(1, d);
  return shape;
}

// onesThen(3, 160000) gives {1, 1, 160000}. The rank must be at least 1, and the constructor
// passes 2 or more.
std::vector<int64_t> onesThen(int64_t rank, int64_t last) {
  std::vector<int64_t> shape(size_t(rank - 1), 1);
  shape.push_back(last);
  return shape;
}

float sum(const std::vector<float>& values) {
  float total = 0;
  for (float v : values) total += v;
  return total;
}

// Masks of different length, empty ones and those with a zero norm give 0 instead of an error. For
// {1, 1, 0} and {1, 0, 0} the result is 1 / √2, about 0.71.
float maskCosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const float denominator = std::sqrt(aa) * std::sqrt(bb);
  return denominator > 0 ? dot / denominator : 0;
}

}  // namespace

namespace WeightInterpolation {

// Maps the centre of each output frame back to an input position and notes its two neighbours with
// their weights. From 4 frames to 2 the ratio is 0.5, so output 0 lies at 0.5 / 0.5 - 0.5 = 0.5,
// halfway between inputs 0 and 1, and output 1 at 2.5, between 2 and 3. Both lengths must be
// positive.
InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) {
  const float ratio = float(outputLength) / float(inputLength);
  for (int64_t i = 0; i < outputLength; ++i) {
    float position = (float(i) + 0.5f) / ratio - 0.5f;
    // When stretching, the outer positions fall outside the input and take the end value: from 2
    // frames to 4 they are -0.25, 0.25, 0.75 and 1.25, clamped to 0 and 1 at the ends.
    if (position <= 0) position = 0;
    if (position > float(inputLength - 1)) position = float(inputLength - 1);
    const auto lower = int64_t(std::floor(position));
    // On the last input frame both neighbours are that frame, so no index passes the end.
    const int64_t upper = std::min(inputLength - 1, lower + 1);
    const float upperWeight = position - float(lower);
    lower_.push_back(lower);
    upper_.push_back(upper);
    upperWeight_.push_back(upperWeight);
    lowerWeight_.push_back(1 - upperWeight);
  }
}

// The input must have the length the coefficients were built for, because the stored indices are
// used unchecked. Only an empty input is handled, by an empty result.
std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
  if (input.empty()) return {};
  std::vector<float> out(lower_.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = input[size_t(lower_[i])] * lowerWeight_[i] + input[size_t(upper_[i])] * upperWeight_[i];
  return out;
}

}  // namespace WeightInterpolation

// One window waiting for its filter-bank batch.
struct OfflineEmbeddingExtractor::ChunkInfo {
  int64_t chunkIndex;
  // Offset and frame duration are kept as takeChunk resolved them, so later steps need no
  // defaults.
  double chunkOffsetSeconds;
  double frameDuration;
  // Frames are the rows and speakers the columns.
  FrameMatrix speakerWeights;
};

// Everything one extraction call keeps.
struct OfflineEmbeddingExtractor::Run {
  // Held by reference, so the source must outlive the extraction call.
  const AudioSampleSource& source;
  std::stop_token stop;
  int64_t embeddingBatch = 1, fbankBatch = 1, totalSamples = 0;
  std::vector<float> chunkBuffer;
  // Entry i here and entry i of pendingInfos belong to the same window; both lists grow and are
  // cleared together.
  std::vector<std::shared_ptr<MLMultiArray>> pendingInputs;
  std::vector<ChunkInfo> pendingInfos;
  // Runs parallel to pendingRecords in the same way, since flushPLDA assigns projections by index.
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<TimedEmbedding> pendingRecords;
  std::vector<TimedEmbedding> results;
  struct Cached {
    std::vector<float> mask, embedding;
  };
  // Keyed by speaker column, with the mask that produced the stored embedding.
  std::map<int64_t, Cached> skipCache;
  Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};
  // Evaluations count every speaker column looked at, rejected ones included. Valid masks are
  // those that led to a record, whether the embedding was computed or reused.
  int64_t preparedWindows = 0, fbankBatches = 0, pldaBatches = 0, evaluations = 0, emptyMasks = 0, fallbackMasks = 0,
          validMasks = 0, skipped = 0;
  double activeFrames = 0;
};

// Checks both models' inputs and outputs up front, so that a wrong model fails here and not in the
// middle of a recording. windowSamples_ is read from the member config_, because the parameter has
// been moved from by then; config_ therefore has to be declared before it.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const coreml::MLModel> fbankModel,
                                                     std::shared_ptr<const coreml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      windowSamples_(config_.samplesPerWindow()) {
  const auto& fbank = fbankModel_->modelDescription();
  const auto& embedding = embeddingModel_->modelDescription();
  const auto* audio = feature(fbank.inputDescriptionsByName, kFbankInput);
  if (!audio || !audio->multiArrayConstraint)
    fail(logger_, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
  const auto* audioConstraint = &*audio->multiArrayConstraint;
  // The model's own length applies up to one window, and an open length becomes the window's. A
  // model taking 160000 samples with a window of 80000 is fed 80000.
  audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(audioConstraint, windowSamples_), windowSamples_));
  // The fallback has the model's rank, but at least three dimensions, and ends in the sample
  // count. It fills only what the model leaves open.
  fbankInputShape_ = sanitizedShape(audioConstraint, onesThen(std::max<int64_t>(3, dimensionHint(audioConstraint)), audioSampleCount_));
  const auto* fbankOut = feature(fbank.outputDescriptionsByName, kFbankOutput);
  if (!fbankOut || fbankOut->type != coreml::MLFeatureType::multiArray)
    fail(logger_, "FBANK model missing `fbank_features` multiarray output");
  const auto* features = feature(embedding.inputDescriptionsByName, kFbankOutput);
  if (!features || features->type != coreml::MLFeatureType::multiArray)
    fail(logger_, "Embedding model missing `fbank_features` multiarray input");
  const auto* weights = feature(embedding.inputDescriptionsByName, kWeightsInput);
  if (!weights || !weights->multiArrayConstraint) fail(logger_, "Embedding model missing `weights` multiarray input");
  const auto* weightConstraint = &*weights->multiArrayConstraint;
  // The fallback counts only when neither of the last two dimensions has a fixed positive size.
  weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(weightConstraint, 589));
  weightInputShape_ = sanitizedShape(weightConstraint, onesThen(std::max<int64_t>(2, dimensionHint(weightConstraint)), weightFrameCount_));
  // Keeps the batch between 1 and 32: a configured 50 becomes 32 and a 0 becomes 1.
  modelBatchLimit_ = std::min<int64_t>(32, std::max<int64_t>(1, config_.embedding.batchSize));
  if (!feature(embedding.outputDescriptionsByName, kEmbeddingOutput))
    fail(logger_, "Embedding model missing `embedding` multiarray output");
  logger_.debug(std::string("Offline embedding configured with FBANK input ") + kFbankInput + "[" + joined(fbankInputShape_) +
                "] → " + kFbankOutput + "; embedding consumes " + kFbankOutput + " + " + kWeightsInput + "[" +
                joined(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + kEmbeddingOutput);
}

// Takes the last dimension, or the one before it when the last is open, a size of 0 or less
// meaning open. {1, 1, 160000} gives 160000, {1, 300, -1} gives 300 and {-1, -1} the fallback.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const coreml::MLMultiArrayConstraint* c, int64_t fallback) {
  if (!c || c->shape.empty()) return fallback;
  if (c->shape.back() > 0) return c->shape.back();
  if (c->shape.size() >= 2 && c->shape[c->shape.size() - 2] > 0) return c->shape[c->shape.size() - 2];
  return fallback;
}

// Finds the rank from the same sources and in the same order as sanitizedShape, so fallback and
// shape agree. An unknown rank is 0, which the constructor raises to its minimum.
int64_t OfflineEmbeddingExtractor::dimensionHint(const coreml::MLMultiArrayConstraint* c) {
  if (!c) return 0;
  const auto& enumerated = c->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return int64_t(enumerated.front().size());
  if (!c->shape.empty()) return int64_t(c->shape.size());
  return int64_t(c->shapeConstraint.sizeRangeForDimension.size());
}

// Prefers the first enumerated shape, then the plain shape, then the size ranges. Every dimension
// of the result is at least 1, so it can be allocated directly.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const coreml::MLMultiArrayConstraint* c,
                                                               const std::vector<int64_t>& fallback) {
  if (!c) return raised(fallback);
  const auto& enumerated = c->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
  if (!c->shape.empty()) return sanitizedShape(c->shape, fallback);
  const auto& ranges = c->shapeConstraint.sizeRangeForDimension;
  if (ranges.empty()) return raised(fallback);
  std::vector<int64_t> shape;
  // A range contributes its lower bound, so 16 to 512 gives 16; one that starts below 1 takes the
  // fallback's dimension.
  for (size_t i = 0; i < ranges.size(); ++i)
    shape.push_back(ranges[i].first >= 1 ? ranges[i].first : std::max<int64_t>(1, fallbackValue(fallback, i)));
  return shape;
}

// Replaces only the open dimensions: {-1, 1, 0} with the fallback {1, 1, 160000} becomes {1, 1,
// 160000}.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& shape,
                                                               const std::vector<int64_t>& fallback) {
  if (shape.empty()) return raised(fallback);
  std::vector<int64_t> out;
  for (size_t i = 0; i < shape.size(); ++i)
    out.push_back(shape[i] > 0 ? shape[i] : std::max<int64_t>(1, fallbackValue(fallback, i)));
  return out;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* samples, int64_t length) const {
  auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
  // The smallest of array size, model length and given length bounds the copy, so a short window
  // copies less and a long one is cut. The caller must supply at least length samples.
  const int64_t count = std::min({array->count(), audioSampleCount_, length});
  if (count > 0) std::memcpy(array->dataPointer(), samples, size_t(count) * sizeof(float));
  return array;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
  const int64_t count = std::min({array->count(), weightFrameCount_, int64_t(weights.size())});
  if (count > 0) std::memcpy(array->dataPointer(), weights.data(), size_t(count) * sizeof(float));
  return array;
}

// Output i belongs to input i, and callers pair the two by index, which is why a differing count
// is an error. An empty batch returns before the model is called.
std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> providers;
  for (const auto& array : audioArrays)
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{kFbankInput, MLFeatureValue::featureValue(array)}}));
  const auto outputs = fbankModel_->predictions(coreml::MLArrayBatchProvider(std::move(providers)));
  if (outputs.size() != audioArrays.size())
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(outputs.size()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  std::vector<std::shared_ptr<MLMultiArray>> features;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto value = outputs[i]->featureValue(kFbankOutput);
    if (!value || !value->multiArrayValue())
      throw OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") + kFbankOutput +
                                                      " output at batch index " + std::to_string(i));
    features.push_back(value->multiArrayValue());
  }
  return features;
}

// A batch of one, for the warmup and embedSpan, so a single input passes the same checks as a full
// batch.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(const std::shared_ptr<MLMultiArray>& audioArray) const {
  const auto outputs = runFbankBatch({audioArray});
  if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                                                const std::shared_ptr<MLMultiArray>& weightsArray) const {
  const ZeroCopyDiarizerFeatureProvider inputs({{kFbankOutput, MLFeatureValue::featureValue(fbankFeatures)},
                                                {kWeightsInput, MLFeatureValue::featureValue(weightsArray)}});
  const auto output = embeddingModel_->prediction(inputs);
  const auto value = output->featureValue(kEmbeddingOutput);
  if (!value || !value->multiArrayValue())
    throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") + kEmbeddingOutput + " output");
  const MLMultiArray& array = *value->multiArrayValue();
  std::vector<float> embedding(size_t(array.count()));
  // A raw copy is right only for 32-bit floats without gaps between them. Any other type or layout
  // is read element by element and converted.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(embedding.data(), array.dataPointer(), embedding.size() * sizeof(float));
  } else {
    for (int64_t i = 0; i < array.count(); ++i) embedding[size_t(i)] = float(array[i]);
  }
  return embedding;
}

// Runs both models once on throwaway inputs at the start of each extraction and drops the result.
// A failure here is only logged, so a real model fault shows up when the first window is
// processed.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  try {
    const auto fbank = runFbankModel(memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32));
    runEmbeddingModel(fbank, prepareWeightsInput(std::vector<float>(size_t(weightFrameCount_), 0.0f)));
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
  }
}

void OfflineEmbeddingExtractor::takeChunk(Run& run, const SegmentationChunk& chunk) const {
  const int64_t F = chunk.speakerWeights.rows;
  // Without frames there is no mask, and the frame duration below would divide by zero.
  if (F == 0) return;
  const double window = config_.segmentation.windowDurationSeconds;
  // A missing duration is spread over the window: 10 s with 500 frames gives 0.02 s. A non-finite
  // offset is replaced by index times window length, so chunk 3 starts at 30 s.
  const double frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration : window / double(F);
  const double offset = std::isfinite(chunk.chunkOffsetSeconds) ? chunk.chunkOffsetSeconds : window * double(chunk.chunkIndex);
  const double position = std::round(offset * double(config_.segmentation.sampleRate));
  // Clamped while still a double, because converting one outside the integer's range is undefined.
  // At 16 kHz an offset of 2.5 s gives sample 40000 and a negative one gives 0.
  const auto start = int64_t(std::clamp(position, 0.0, double(run.totalSamples)));
  const int64_t end = std::min(run.totalSamples, start + windowSamples_);
  // A window that starts at or after the end of the audio produces no record.
  if (end <= start) return;
  // The buffer is shared by all windows of the run, so it is cleared of the previous one first.
  std::fill(run.chunkBuffer.begin(), run.chunkBuffer.end(), 0.0f);
  run.source.copySamples(run.chunkBuffer.data(), start, windowSamples_);
  // Only real audio is passed on: with 100000 samples in total, a window starting at 80000 hands
  // over 20000.
  run.pendingInputs.push_back(prepareFbankInput(run.chunkBuffer.data(), end - start));
  run.preparedWindows += 1;
  run.pendingInfos.push_back({chunk.chunkIndex, offset, frameDuration, chunk.speakerWeights});
  // Equality is enough, since windows arrive one at a time and the batch is emptied as soon as it
  // is full.
  if (int64_t(run.pendingInputs.size()) == run.fbankBatch) runPendingFbank(run);
}

void OfflineEmbeddingExtractor::runPendingFbank(Run& run) const {
  const auto begin = Clock::now();
  const auto outputs = runFbankBatch(run.pendingInputs);
  run.fbankTime += Clock::now() - begin;
  run.fbankBatches += 1;
  // Checked before the loop, which reads both lists by the same index.
  if (outputs.size() != run.pendingInfos.size())
    throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                    std::to_string(outputs.size()) + " vs " +
                                                    std::to_string(run.pendingInfos.size()) + ")");
  for (size_t i = 0; i < outputs.size(); ++i) processChunk(run, run.pendingInfos[i], outputs[i]);
  // Embeddings are reused only between windows of one filter-bank batch. With a batch of 1 each
  // speaker is seen once before the cache is emptied, so nothing is reused.
  if (config_.embedding.skipStrategy.kind != SkipKind::none) run.skipCache.clear();
  run.pendingInputs.clear();
  run.pendingInfos.clear();
}

void OfflineEmbeddingExtractor::processChunk(Run& run, const ChunkInfo& info,
                                             const std::shared_ptr<MLMultiArray>& fbank) const {
  const int64_t F = info.speakerWeights.rows, S = info.speakerWeights.columns;
  if (F == 0 || S == 0) return;
  const double duration = config_.embedding.minSegmentDurationSeconds;
  // The shortest clean speech in frames, rounded up and at least 1: 0.25 s at 0.02 s per frame is
  // 12.5, so 13.
  const float minimumFrames =
      info.frameDuration > 0 ? float(std::max(1.0, std::ceil(duration / info.frameDuration))) : 1.0f;
  // Worked out once per window and shared by its speakers. It stays false throughout when overlap
  // isn't excluded, and otherwise marks frames with two or more active speakers.
  std::vector<bool> overlapped(size_t(F), false);
  if (config_.embedding.excludeOverlap)
    for (int64_t f = 0; f < F; ++f) {
      int active = 0;
      for (float w : info.speakerWeights.row(f)) active += w > kActiveWeight;
      overlapped[size_t(f)] = active >= 2;
    }
  for (int64_t s = 0; s < S; ++s) processSpeaker(run, info, fbank, s, overlapped, minimumFrames);
  run.evaluations += S;
}

// Picks the mask, fits it to the model, gets an embedding and queues a record. A speaker with too
// little usable speech is counted as an empty mask and leaves no record.
void OfflineEmbeddingExtractor::processSpeaker(Run& run, const ChunkInfo& info, const std::shared_ptr<MLMultiArray>& fbank,
                                               int64_t speaker, const std::vector<bool>& overlapped,
                                               float minimumFrames) const {
  const int64_t F = info.speakerWeights.rows;
  auto begin = Clock::now();
  std::vector<float> mask(static_cast<size_t>(F));
  for (int64_t f = 0; f < F; ++f) mask[size_t(f)] = info.speakerWeights.at(f, speaker);
  // Reads begin by reference, so the time goes to the stage that was last started, mask
  // preparation or resampling.
  auto reject = [&](Clock::duration& clock) {
    run.emptyMasks += 1;
    clock += Clock::now() - begin;
  };
  const float maskSum = sum(mask);
  if (mask.empty() || maskSum <= 0) return reject(run.maskTime);
  std::vector<float> clean = mask;
  if (config_.embedding.excludeOverlap)
    for (int64_t f = 0; f < F; ++f)
      if (overlapped[size_t(f)]) clean[size_t(f)] = 0;
  const float cleanSum = sum(clean);
  // The sum left after removing overlap must reach a fifth of the frames: with 500 frames, 100.
  // This is tested before the fallback below, so a speaker heard almost only in overlap is dropped
  // and not rescued by the full mask.
  if (cleanSum < 0.2f * float(F)) return reject(run.maskTime);
  // The full mask, overlap included, is used when the clean one passed the test above but is
  // shorter than the minimum. With 50 frames and a minimum of 13, a clean sum of 11 passes 10 and
  // then falls back.
  const bool useClean = cleanSum >= minimumFrames;
  if (!useClean) run.fallbackMasks += 1;
  const std::vector<float>& chosen = useClean ? clean : mask;
  const float chosenSum = useClean ? cleanSum : maskSum;
  run.maskTime += Clock::now() - begin;
  if (chosenSum <= 0) {
    run.emptyMasks += 1;
    return;
  }
  begin = Clock::now();
  std::vector<float> weights;
  // A mask that already has the model's length is used as it is.
  if (!chosen.empty() && weightFrameCount_ >= 1)
    weights = int64_t(chosen.size()) == weightFrameCount_
                  ? chosen
                  : WeightInterpolation::InterpolationCoefficients(F, weightFrameCount_).interpolate(chosen);
  // Shrinking reads two input frames per output, so activity can fall between them. From 8 frames
  // to 2 only frames 1, 2, 5 and 6 are read, and a mask active at 0, 3, 4 and 7 becomes all zero.
  if (weights.empty() || sum(weights) <= 0) return reject(run.resampleTime);
  run.resampleTime += Clock::now() - begin;

  std::vector<float> embedding;
  const auto& strategy = config_.embedding.skipStrategy;
  const auto cached = run.skipCache.find(speaker);
  // Compares masks before resampling, and against the mask the stored embedding was computed from.
  // A reuse doesn't update the cache, so small differences can't add up over several windows.
  if (strategy.kind == SkipKind::maskSimilarity && cached != run.skipCache.end() &&
      maskCosineSimilarity(chosen, cached->second.mask) >= strategy.threshold) {
    embedding = cached->second.embedding;
    run.skipped += 1;
  } else {
    begin = Clock::now();
    embedding = runEmbeddingModel(fbank, prepareWeightsInput(weights));
    run.embeddingTime += Clock::now() - begin;
    if (strategy.kind != SkipKind::none) run.skipCache[speaker] = {chosen, embedding};
  }
  // The span runs from the first active frame to the last, pauses included: activity in frames 10
  // to 12 and 40 gives 10 and 40.
  int64_t first = -1, last = -1;
  for (int64_t f = 0; f < F; ++f)
    if (chosen[size_t(f)] > kActiveWeight) {
      if (first < 0) first = f;
      last = f;
    }
  if (first < 0) first = last = 0;
  run.validMasks += 1;
  // Adds weights, not frames, so 100 frames at 0.5 count as 50.
  run.activeFrames += double(chosenSum);
  TimedEmbedding record;
  record.chunkIndex = info.chunkIndex;
  record.speakerIndex = speaker;
  record.startFrame = first;
  record.endFrame = last;
  record.frameWeights = chosen;
  record.startTime = info.chunkOffsetSeconds + info.frameDuration * double(first);
  // The end is that of the last active frame, hence the added 1. With an offset of 30 s, 0.02 s
  // per frame and frames 10 to 40, the record spans 30.2 s to 30.82 s.
  record.endTime = info.chunkOffsetSeconds + info.frameDuration * double(last + 1);
  // Copied into the record before the next line moves the vector away; in the other order the
  // record would get an empty one.
  record.embedding256 = embedding;
  run.pendingEmbeddings.push_back(std::move(embedding));
  run.pendingRecords.push_back(std::move(record));
  // The queue can fill in the middle of a window, so one window's speakers may be projected in
  // different batches.
  if (int64_t(run.pendingEmbeddings.size()) == run.embeddingBatch) flushPLDA(run);
}

// Projects the waiting embeddings together and completes their records. This is the only place
// where results grow, so a record is never returned without its projection step.
void OfflineEmbeddingExtractor::flushPLDA(Run& run) const {
  const auto begin = Clock::now();
  auto rho = pldaTransform_.transform(run.pendingEmbeddings, run.stop);
  run.pldaTime += Clock::now() - begin;
  run.pldaBatches += 1;
  if (rho.size() != run.pendingRecords.size())
    throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                    std::to_string(run.pendingRecords.size()) + ", got " +
                                                    std::to_string(rho.size()) + ")");
  // Records keep their queue order, so results follow the arrival of the windows and, within each,
  // the speaker index.
  for (size_t i = 0; i < rho.size(); ++i) {
    run.pendingRecords[i].rho128 = std::move(rho[i]);
    run.results.push_back(std::move(run.pendingRecords[i]));
  }
  run.pendingEmbeddings.clear();
  run.pendingRecords.clear();
}

void OfflineEmbeddingExtractor::report(const Run& run) const {
  if (run.validMasks == 0) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " + std::to_string(run.results.size()) +
                  " (meanActiveFrames=" + per(run.activeFrames, run.validMasks, 2) +
                  ", fallbackMasks=" + std::to_string(run.fallbackMasks) + ", emptyMasks=" + std::to_string(run.emptyMasks) + ")");
  }
  // Without a prepared window there are no timings worth printing.
  if (run.preparedWindows < 1) return;
  const double fbank = milliseconds(run.fbankTime), mask = milliseconds(run.maskTime),
               resample = milliseconds(run.resampleTime), embedding = milliseconds(run.embeddingTime),
               plda = milliseconds(run.pldaTime);
  std::string timing = "Embedding timings: fbankTotal=" + foundation::formatFixed(fbank, 2) + "ms (perWindow=" +
                       per(fbank, run.preparedWindows, 3) + "ms), maskPrepTotal=" + foundation::formatFixed(mask, 2) +
                       "ms (perEval=" + per(mask, run.evaluations, 3) + "ms), resampleTotal=" +
                       foundation::formatFixed(resample, 2) + "ms (perValid=" + per(resample, run.validMasks, 3) +
                       "ms), embeddingTotal=" + foundation::formatFixed(embedding, 2) + "ms (perValid=" +
                       per(embedding, run.validMasks, 3) + "ms), pldaTotal=" + foundation::formatFixed(plda, 2) +
                       "ms (perValid=" + per(plda, run.validMasks, 3) + "ms), batches(fbank=" +
                       std::to_string(run.fbankBatches) + ", plda=" + std::to_string(run.pldaBatches) + ")";
  // Reused embeddings are counted among the valid masks, so this reads as a share of them.
  if (run.skipped > 0) timing += ", skipped=" + std::to_string(run.skipped) + "/" + std::to_string(run.validMasks);
  logger_.debug(timing);
  OfflineSegmentationProcessor::emitProfileLog(timing);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         dispatch::Channel<SegmentationChunk>& stream,
                                                                         std::stop_token stop) const {
  Run run{audioSource, stop};
  // Both batch sizes end up between 1 and 32, even for a configured size of 0 or less.
  run.embeddingBatch = std::max<int64_t>(1, std::min(modelBatchLimit_, config_.embedding.batchSize));
  run.fbankBatch = std::min<int64_t>(modelBatchLimit_, 32);
  run.chunkBuffer.assign(size_t(windowSamples_), 0.0f);
  run.totalSamples = audioSource.sampleCount();
  run.results.reserve(size_t(8 * std::max<int64_t>(1, config_.embedding.batchSize)));
  performEmbeddingWarmup();
  while (true) {
    auto chunk = stream.receive(stop);
    // Tested before the end of the stream, so that a cancelled call throws and doesn't return a
    // partial result as if it were complete.
    if (stop.stop_requested()) throw dispatch::CancellationError();
    if (!chunk) break;
    takeChunk(run, *chunk);
  }
  // Processes the last, partly filled batch. It may queue more embeddings, so the PLDA flush has
  // to follow it.
  if (!run.pendingInputs.empty()) runPendingFbank(run);
  if (!run.pendingEmbeddings.empty()) flushPLDA(run);
  report(run);
  // The explicit move is needed because a member of a local object isn't moved automatically on
  // return.
  return std::move(run.results);
}

// Replays a finished segmentation through the streaming version, so both give records by the same
// path. All chunks are sent before the first is received, on one thread, which relies on send()
// not waiting for a receiver.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  dispatch::Channel<SegmentationChunk> stream;
  for (int64_t c = 0; c < segmentation.numChunks; ++c) {
    // Chunks without weights are skipped, but the others keep their original index, so records
    // still point to the right window.
    if (c >= int64_t(segmentation.speakerWeights.size()) || segmentation.speakerWeights[size_t(c)].empty()) continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = c;
    chunk.chunkOffsetSeconds = c < int64_t(segmentation.chunkOffsets.size())
                                   ? segmentation.chunkOffsets[size_t(c)]
                                   : config_.segmentation.windowDurationSeconds * double(c);
    chunk.frameDuration = segmentation.frameDuration;
    if (c < int64_t(segmentation.logProbs.size())) chunk.logProbs = segmentation.logProbs[size_t(c)];
    chunk.speakerWeights = segmentation.speakerWeights[size_t(c)];
    stream.send(std::move(chunk));
  }
  // The receiving loop ends only when the stream does, so it must be closed before the call below.
  stream.close();
  return extractEmbeddings(audioSource, stream, stop);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  // The local source owns the samples and lives until the nested call has returned.
  const ArrayAudioSampleSource source(std::move(audio));
  return extractEmbeddings(source, segmentation, stop);
}

// Embeds one stretch of audio directly, without segmentation, batching, cache or PLDA. A span
// longer than the window is cut to its first window.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
  const auto sampleRate = double(config_.segmentation.sampleRate);
  // Both ends are limited to the audio. For 10 s at 16 kHz, a span from 12 s to 14 s gives 192000
  // and 160000, a negative length that is refused below, as is anything under one sample.
  const double first = std::max(0.0, std::round(startSeconds * sampleRate));
  const double last = std::min(double(audioSource.sampleCount()), std::round(endSeconds * sampleRate));
  const double length = std::min(last - first, double(windowSamples_));
  if (!(length >= 1))
    throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + foundation::formatDouble(startSeconds) +
                                                    "s, " + foundation::formatDouble(endSeconds) + "s)");
  std::vector<float> buffer(size_t(windowSamples_), 0.0f);
  audioSource.copySamples(buffer.data(), int64_t(first), int64_t(length));
  const auto fbank = runFbankModel(prepareFbankInput(buffer.data(), int64_t(length)));
  // The audio fills only the front of the window, so the same share of the weight frames is
  // switched on. With 589 frames, 4 s of a 10 s window give 235.6, so 236.
  const double share = std::round(length / double(windowSamples_) * double(weightFrameCount_));
  // At least one frame stays on, since a very short span would round to 0 and leave the model with
  // no weight at all.
  const auto active = int64_t(std::clamp(share, 1.0, double(weightFrameCount_)));
  std::vector<float> weights(size_t(weightFrameCount_), 0.0f);
  std::fill(weights.begin(), weights.begin() + active, 1.0f);
  return runEmbeddingModel(fbank, prepareWeightsInput(weights));
}

}  // namespace aurelo
