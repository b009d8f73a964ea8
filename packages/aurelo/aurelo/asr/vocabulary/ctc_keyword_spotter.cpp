/*
 * Turns audio into per-frame CTC log-probabilities and finds vocabulary terms in them. Samples
 * pass through a mel model and an encoder one fixed-size window at a time, and the scores are
 * log-softmaxed and the blank lowered; longer audio is cut into overlapping windows whose shared
 * frames are averaged. spotTerms then searches the terms and converts frame spans to seconds.
 * Callers that already hold log-probabilities can enter at spotKeywordsFromLogProbs and bypass the
 * models. The blank id given at construction is used by both halves and must be the last class of
 * the encoder output.
 */
#include "aurelo/asr/vocabulary/ctc_keyword_spotter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/vocabulary/context_biasing_constants.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/shared/shape_text.h"
#include "coreml/half.h"
#include "coreml/ml_feature.h"
#include "aurelo/asr/vocabulary/vocabulary_text.h"

namespace aurelo {

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Subtracting ln 2 from a log halves the probability, which turns the sum in logMean into a mean.
constexpr float kLn2 = 0.6931472f;

std::shared_ptr<MLMultiArray> int32Scalar(int value) {
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
  array->setValue(0, value);
  return array;
}

// Subtracting the maximum first makes the largest exponential exp(0) = 1, so the sum cannot
// overflow for large scores. Example: {2, 0} has m = 2 and sum 1 + 0.1353, whose log is 0.1269,
// giving {-0.1269, -2.1269}. `temperature` must not be zero; values above 1 flatten the
// distribution.
void logSoftmaxInPlace(std::vector<float>& frame, float temperature) {
  // max_element of an empty frame returns the end iterator, which must not be dereferenced.
  if (frame.empty()) return;
  if (temperature != 1.0f)
    for (float& score : frame) score /= temperature;
  const float m = *std::max_element(frame.begin(), frame.end());
  double sum = 0;
  for (float score : frame) sum += std::exp(double(score - m));
  const float logSum = float(std::log(sum));
  for (float& score : frame) score = score - m - logSum;
}

void lowerBlank(std::vector<float>& frame, int blankId, float blankBias) {
  // A positive bias makes the blank less likely: 0.5 turns -0.1 into -0.6. The frame is not
  // normalised again, so its probabilities no longer sum to one. An id outside the frame is
  // ignored.
  if (blankBias != 0.0f && blankId >= 0 && blankId < int(frame.size())) frame[size_t(blankId)] -= blankBias;
}

// The log of the mean of two probabilities given as logs.
float logMean(float a, float b) {
  // Factoring out the larger value keeps at least one exponential at 1 when both inputs are tiny.
  // For the logs of 0.2 and 0.6, m = -0.511, the sum is 1/3 + 1, and the result is -0.511 + 0.288
  // - 0.693 = -0.916, the log of 0.4.
  const float m = std::max(a, b);
  // With both probabilities zero, a - m would be infinity minus infinity, which is NaN.
  if (m == -std::numeric_limits<float>::infinity()) return m;
  return m + std::log(std::exp(a - m) + std::exp(b - m)) - kLn2;
}

// Combines the last frames of `merged` with the first of `next` (which
// overlap in time) and appends the rest of `next`.
void mergeOverlapping(CtcFrames& merged, CtcFrames next, int overlapFrames) {
  if (next.empty()) return;
  // A negative overlap counts as zero, and the overlap cannot exceed what has been merged so far.
  // On the first call `merged` is empty, so k is 0 and the whole of `next` is appended.
  const size_t k = std::min(merged.size(), size_t(std::max(overlapFrames, 0)));
  const size_t c = std::min(next.size(), k);
  // With 10 merged frames, 8 new ones and an overlap of 3, merged frames 7 to 9 are averaged with
  // new frames 0 to 2, then new frames 3 to 7 are appended, making 15. If `next` is shorter than
  // the overlap, the last merged frames stay as they are.
  const size_t first = merged.size() - k;
  for (size_t j = 0; j < c; ++j) {
    std::vector<float>& into = merged[first + j];
    const std::vector<float>& from = next[j];
    const size_t common = std::min(into.size(), from.size());
    // An empty frame on either side leaves the merged frame untouched instead of cutting it to
    // nothing.
    if (common == 0) continue;
    into.resize(common);
    for (size_t v = 0; v < common; ++v) into[v] = logMean(into[v], from[v]);
  }
  // `next` was passed by value, so its remaining frames can be moved out rather than copied.
  merged.insert(merged.end(), std::make_move_iterator(next.begin() + ptrdiff_t(c)),
                std::make_move_iterator(next.end()));
}

// Narrows the ids to the int that CtcDPAlgorithm takes, so they must fit in that range.
std::vector<int> asInts(const std::vector<std::int64_t>& ids) { return std::vector<int>(ids.begin(), ids.end()); }

}  // namespace

// Missing models are not rejected here but when the first window is computed, so searching
// ready-made log-probabilities works without them.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models_(std::move(models)), blankId_(blankId) {}

CtcFrames CtcKeywordSpotter::applyLogSoftmax(const CtcFrames& rawLogits, int blankId, float temperature,
                                             float blankBias) {
  // Works on a copy and takes its settings as arguments, applying the same two steps in the same
  // order as makeLogProbs.
  CtcFrames frames = rawLogits;
  for (std::vector<float>& frame : frames) {
    logSoftmaxInPlace(frame, temperature);
    lowerBlank(frame, blankId, blankBias);
  }
  return frames;
}

CtcDPAlgorithm::Span CtcKeywordSpotter::ctcWordSpotConstrained(const CtcFrames& logProbs,
                                                               const std::vector<int>& keywordTokens,
                                                               int searchStartFrame, int searchEndFrame) const {
  // The blank id is the one given at construction, so `logProbs` must use the same class for its
  // blank.
  return CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keywordTokens, searchStartFrame, searchEndFrame, blankId_);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  requireFiniteSamples(audioSamples, &ASRError::processingFailed);
  // Audio of exactly maxModelSamples still fits one window; chunking starts one sample later.
  CtcLogProbResult computed = audioSamples.size() > size_t(maxModelSamples)
                                  ? computeLogProbsChunked(audioSamples)
                                  : computeWithStagedModels(audioSamples, 0, audioSamples.size());
  if (computed.logProbs.empty()) return {};
  SpotKeywordsResult result;
  // The search has to come before the move below, which empties computed.logProbs.
  result.detections = spotTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
  result.logProbs = std::move(computed.logProbs);
  result.frameDuration = computed.frameDuration;
  result.totalFrames = computed.totalFrames;
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    CtcFrames logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // The frames are searched as given: no softmax, temperature or blank bias is applied here, so
  // the caller must have done that already.
  if (logProbs.empty()) return {};
  SpotKeywordsResult result;
  result.detections = spotTerms(logProbs, frameDuration, customVocabulary, minScore);
  // Counted before the move on the next line takes the frames away.
  result.totalFrames = int(logProbs.size());
  result.logProbs = std::move(logProbs);
  result.frameDuration = frameDuration;
  return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spotTerms(
    const CtcFrames& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // The terms searched, in order, with their token ids and thresholds.
  std::vector<const CustomVocabularyTerm*> searched;
  // `searched`, `keywords` and `thresholds` grow together, one entry per term kept, so index k
  // means the same term in all of them and in `spans`. Every skip must therefore happen before the
  // first push. The pointers in `searched` refer to the caller's vocabulary, which stays unchanged
  // during the call.
  std::vector<std::vector<int>> keywords;
  std::vector<float> thresholds;
  for (const CustomVocabularyTerm& term : customVocabulary.terms) {
    const auto characters = std::int64_t(vocabulary_text::characterCount(term.text));
    if (characters < customVocabulary.minTermLength) {
      if (debugMode)
        logger_.debug("  Skipping '" + term.text + "': too short (" + std::to_string(characters) + " < " +
                      std::to_string(customVocabulary.minTermLength) + " chars)");
      continue;
    }
    // An empty ctcTokenIds list does not fall back to tokenIds.
    const std::optional<std::vector<std::int64_t>>& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!ids || ids->empty()) continue;
    std::vector<int> tokens = asInts(*ids);
    // Longer terms get a more lenient threshold. A term two tokens above the baseline is searched
    // with the caller's minimum less twice thresholdRelaxationPerToken, and one at or below the
    // baseline with the minimum itself. Without a caller's minimum the default applies to every
    // length, unrelaxed.
    const int extraTokens = std::max(0, int(tokens.size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
    thresholds.push_back(minScore ? *minScore - float(extraTokens) * ContextBiasingConstants::thresholdRelaxationPerToken
                                  : ContextBiasingConstants::defaultMinSpotterScore);
    keywords.push_back(std::move(tokens));
    searched.push_back(&term);
  }
  // Every term reads the same few classes of every frame: by class, those
  // reads are contiguous, and the terms are searched together.
  const CtcDPAlgorithm::ClassColumns columns(logProbs);
  std::vector<std::vector<CtcDPAlgorithm::Span>> spans;
  // Frames of differing widths have no column form; they are searched as rows, one term at a time.
  // Merging is on in both branches, so overlapping occurrences of one term fold together, while
  // different terms may still cover the same frames.
  if (columns.width() >= 0) {
    spans = CtcDPAlgorithm::ctcWordSpotEach(columns, keywords, thresholds, true, blankId_);
  } else {
    for (size_t k = 0; k < keywords.size(); ++k)
      spans.push_back(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, keywords[k], thresholds[k], true, blankId_));
  }
  std::vector<KeywordDetection> detections;
  const int totalFrames = int(logProbs.size());
  // Detections are grouped by term in vocabulary order, so they are not sorted by time across
  // terms.
  for (size_t k = 0; k < searched.size(); ++k) {
    for (const CtcDPAlgorithm::Span& span : spans[k]) {
      // The end frame is exclusive, so the end time is where the last token's frame finishes. At
      // 0.08 s a frame, span 10 to 15 becomes 0.8 s to 1.2 s.
      detections.push_back({*searched[k], span.score, totalFrames, span.startFrame, span.endFrame,
                            frameDuration * span.startFrame, frameDuration * span.endFrame});
    }
  }
  return detections;
}

std::shared_ptr<MLMultiArray> CtcKeywordSpotter::prepareAudioArray(const std::vector<float>& audioSamples,
                                                                   size_t offset, size_t count) const {
  // The model's own declaration of its audio input decides the element type and rank; without one,
  // a flat float32 array is built.
  const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
  const auto audio = inputs.find("audio");
  const coreml::MLMultiArrayConstraint* declared =
      audio != inputs.end() && audio->second.multiArrayConstraint ? &*audio->second.multiArrayConstraint : nullptr;
  const bool half = declared && declared->dataType == MLMultiArrayDataType::float16;
  const std::vector<int64_t> shape =
      declared && declared->shape.size() == 2 ? std::vector<int64_t>{1, maxModelSamples}
                                              : std::vector<int64_t>{maxModelSamples};
  // A new array is zero-filled, so the samples after the real ones are silence.
  auto array = std::make_shared<MLMultiArray>(shape, half ? MLMultiArrayDataType::float16
                                                          : MLMultiArrayDataType::float32);
  // Nothing is checked here: offset + count must lie within the samples and count must not exceed
  // maxModelSamples. computeWithStagedModels caps the count before calling.
  const float* samples = audioSamples.data() + offset;
  if (half) {
    coreml::floatToHalf(samples, static_cast<uint16_t*>(array->dataPointer()), count);
  } else {
    std::copy(samples, samples + count, static_cast<float*>(array->dataPointer()));
  }
  return array;
}

CtcFrames CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output) const {
  const std::vector<int64_t>& shape = output.shape();
  if (shape.size() != 3 && shape.size() != 4)
    throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
  const bool frameMajor = shape.size() == 3;  // [1, T, V], else [1, V, 1, T]
  const int64_t frames = frameMajor ? shape[1] : shape[3];
  const int64_t classes = frameMajor ? shape[2] : shape[1];
  if (frames == 0 || classes == 0) return {};
  // The blank must be the last class: blank id 4 requires exactly 5 classes. Passing this check
  // also means lowerBlank always finds its index below.
  if (classes != int64_t(blankId_) + 1)
    throw ASRError::processingFailed("CTC output has " + std::to_string(classes) + " classes; blank id " +
                                     std::to_string(blankId_) + " must be the last");
  // The index arithmetic below needs packed float32 values, so the output is first copied into an
  // array of that form.
  MLMultiArray dense(shape, MLMultiArrayDataType::float32);
  coreml::copyElements(output, dense);
  const float* scores = static_cast<const float*>(dense.dataPointer());
  CtcFrames logProbs(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(classes)));
  for (int64_t t = 0; t < frames; ++t) {
    std::vector<float>& frame = logProbs[size_t(t)];
    // For 4 frames of 3 classes, class 1 of frame 2 is at 2 * 3 + 1 = 7 in the frame-major layout
    // and at 1 * 4 + 2 = 6 in the other.
    for (int64_t v = 0; v < classes; ++v) frame[size_t(v)] = frameMajor ? scores[t * classes + v] : scores[v * frames + t];
    logSoftmaxInPlace(frame, temperature);
    lowerBlank(frame, blankId_, blankBias);
  }
  return logProbs;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    const std::vector<float>& audioSamples, size_t offset, size_t available) const {
  if (!models_.melSpectrogram || !models_.encoder) throw ASRError::notInitialized();
  const size_t count = std::min(available, size_t(maxModelSamples));
  // The audio array always has the full window length; audio_length tells the model how many
  // samples are real.
  MLDictionaryFeatureProvider melInput({{"audio", MLFeatureValue::featureValue(prepareAudioArray(audioSamples, offset, count))},
                                        {"audio_length", MLFeatureValue::featureValue(int32Scalar(int(count)))}});
  const auto melOutput = models_.melSpectrogram->prediction(melInput, {});
  const std::shared_ptr<MLMultiArray> mel = EncoderCacheManager::multiArray(*melOutput, "melspectrogram_features");
  if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  std::optional<int64_t> melLength;
  if (const auto length = EncoderCacheManager::multiArray(*melOutput, "mel_length"); length && length->count() > 0) {
    melLength = int64_t((*length)[0]);
  } else if (!mel->shape().empty()) {
    melLength = mel->shape().back();
  }
  // A rank 4 mel array takes its length from dimension 2, overriding both the model's mel_length
  // and the last dimension chosen above.
  if (mel->shape().size() == 4) melLength = mel->shape()[2];
  if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

  auto one = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1, 1}, MLMultiArrayDataType::float16);
  one->setValue(0, 1.0);
  MLDictionaryFeatureProvider encoderInput({{"melspectrogram_features", MLFeatureValue::featureValue(mel)},
                                            {"mel_length", MLFeatureValue::featureValue(int32Scalar(int(*melLength)))},
                                            {"input_1", MLFeatureValue::featureValue(one)}});
  const auto encoderOutput = models_.encoder->prediction(encoderInput, {});
  std::shared_ptr<MLMultiArray> scores = EncoderCacheManager::multiArray(*encoderOutput, "ctc_head_raw_output");
  // The raw output is preferred and the other is a fallback; whichever is found goes through the
  // same log-softmax.
  if (!scores) scores = EncoderCacheManager::multiArray(*encoderOutput, "ctc_head_output");
  if (!scores)
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

  CtcFrames logProbs = makeLogProbs(*scores);
  if (count < size_t(maxModelSamples) && !logProbs.empty()) {
    // The frames past the real samples belong to the zero padding.
    const double samplesPerFrame = double(maxModelSamples) / double(logProbs.size());
    // If a window of 1000 samples gives 10 frames, each covers 100 samples, and 250 real samples
    // keep ceil(2.5) = 3 frames. The clamp keeps at least one.
    const auto valid = size_t(std::clamp(std::ceil(double(count) / samplesPerFrame), 1.0, double(logProbs.size())));
    logProbs.resize(valid);
  }
  const int frames = int(logProbs.size());
  // Real samples are divided by kept frames, so a padded window can get a slightly different
  // duration from a full one: 250 samples over 3 frames is 83.3 samples each, not 100. No frames
  // gives 0, which computeLogProbsChunked treats as failure.
  const double frameDuration = frames > 0 ? double(count) / double(frames) / double(sampleRate) : 0;
  if (debugMode)
    logger_.debug("CTC window: " + std::to_string(count) + " samples, mel " + shapeText(mel->shape()) + ", output " +
                  shapeText(scores->shape()) + ", kept " + std::to_string(frames) + " frames");
  return {std::move(logProbs), frameDuration, frames, int(count)};
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
  const size_t total = audioSamples.size();
  // The overlap must be smaller than the window, or the loop below would not advance.
  const size_t stride = size_t(maxModelSamples - chunkOverlapSamples);
  std::vector<CtcLogProbResult> chunks;
  // With a window of 100, an overlap of 20 and 250 samples, windows start at 0, 80 and 160. The
  // last gets 90 real samples and is padded. Stopping once a window reaches the end avoids a
  // further one that would hold nothing but overlap.
  for (size_t start = 0;; start += stride) {
    chunks.push_back(computeWithStagedModels(audioSamples, start, std::min(total, start + maxModelSamples) - start));
    if (start + size_t(maxModelSamples) >= total) break;
  }
  if (debugMode) logger_.debug("CTC chunks: " + std::to_string(chunks.size()) + " over " + std::to_string(total) + " samples");
  if (chunks.empty() || !(chunks.front().frameDuration > 0)) return {};
  // The first window is full whenever the audio is longer than one window, so its duration is not
  // skewed by padding; it serves for the whole result.
  const double frameDuration = chunks.front().frameDuration;
  // Rounded down to whole frames: an overlap of 1 s at 0.08 s a frame is 12.5, so 12 frames are
  // averaged.
  const int overlapFrames = int((double(chunkOverlapSamples) / sampleRate) / frameDuration);
  CtcFrames merged;
  // Chunks must be merged in time order, because each one is lined up with the current tail of
  // `merged`.
  for (CtcLogProbResult& chunk : chunks) mergeOverlapping(merged, std::move(chunk.logProbs), overlapFrames);
  const int frames = int(merged.size());
  return {std::move(merged), frameDuration, frames, int(total)};
}

}  // namespace aurelo
