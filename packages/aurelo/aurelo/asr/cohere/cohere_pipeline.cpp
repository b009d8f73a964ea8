/*
 * Turns audio into tokens and text by greedy decoding over an encoder and a decoder whose
 * attention caches live outside the model. transcribeWindow() handles one window: mel features,
 * runEncoder(), then decodeCacheExternal(), which feeds one token per step and carries the
 * returned caches into the next. transcribe() runs a single window, and transcribeLong() slides
 * overlapping windows and joins their tokens with mergeTokenStreams(). The pipeline object holds
 * just the mel extractor; models, caches and token history are passed in or local to a call.
 */
#include "aurelo/asr/cohere/cohere_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <array>
#include <map>
#include <set>

#include "aurelo/asr/cohere/cohere_asr_error.h"
#include "aurelo/shared/finite_samples.h"
#include "coreml/half.h"

namespace aurelo {

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// The encoder's input width: 35 s of audio at 100 frames per second. padOrTruncate() must bring
// every matrix to it before runEncoder() copies the rows.
constexpr int kMelFrames = 3500;
// Encoder frames that correspond to kMelFrames. Only the ratio of the two is used, to scale a
// valid length.
constexpr int kEncoderFrames = 438;
constexpr int kHopSamples = 480000;  // 30 s: windows overlap by 5 s
// Tokens compared on each side of a seam. A shared run must reach kMergeMinMatch tokens to count,
// so that a chance match of a common word does not cut the text.
constexpr int kMergeWindowTokens = 32;
constexpr int kMergeMinMatch = 4;
// Finite in half precision too, whose largest magnitude is 65504, so one value serves both mask
// types.
constexpr float kMasked = -10000.0f;
// Far below any ordinary score yet finite. It is written to float32 scores only, as it would not
// fit in a half.
constexpr float kBanned = -1.0e9f;
// Must equal the size of the array that promptSequence() returns, since the decoding loop indexes
// the prompt by it.
constexpr int kPromptLength = 10;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the first element only, so the shape must describe exactly one, such as {1} or {1, 1}.
std::shared_ptr<MLMultiArray> int32Array(std::vector<int64_t> shape, int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  *static_cast<int32_t*>(array->dataPointer()) = value;
  return array;
}

// Sets positions from..to-1 of the last axis of a [1, 1, 1, n] mask.
void maskPositions(MLMultiArray& mask, int from, int to) {
  // An empty range is normal, for example when every encoder frame is valid, and it also keeps the
  // counts below positive.
  if (from >= to) return;
  switch (mask.dataType()) {
    case MLMultiArrayDataType::float16: {
      const uint16_t bits = coreml::floatToHalf(kMasked);
      std::fill_n(static_cast<uint16_t*>(mask.dataPointer()) + from, to - from, bits);
      return;
    }
    case MLMultiArrayDataType::float32:
      std::fill_n(static_cast<float*>(mask.dataPointer()) + from, to - from, kMasked);
      return;
    default:
      for (int p = from; p < to; ++p) mask.setValue(p, kMasked);
  }
}

// Zero leaves a position open to attention, so a fresh mask blocks nothing until maskPositions()
// closes a range.
std::shared_ptr<MLMultiArray> zeroMask(int length, MLMultiArrayDataType dtype) {
  auto mask = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1, length}, dtype);
  CoherePipeline::zeroFill(*mask);
  return mask;
}

}  // namespace

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : melExtractor_(std::move(mel)) {}

// Scales mel frames to encoder frames, rounding up so that a partly covered frame counts. 100 of
// 3500 mel frames give 100 * 438 / 3500 = 12.5, hence 13. The result never exceeds the encoder's
// own length unless that is below 1, since at least one frame is always left to attend to.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
  const double frames = std::ceil(static_cast<double>(featureLength) * encoderFrames / melFrames);
  return std::max(1, static_cast<int>(std::min(static_cast<double>(encoderSeqLen), frames)));
}

// Finds the longest contiguous run shared by the end of prefix and the start of suffix, then
// appends what follows it in suffix. With {1,2,3,4,5,6} and {9,3,4,5,6,7} the run 3,4,5,6 has
// length 4, so only 7 is added and the stray 9 is dropped. The prefix itself is never shortened.
std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                   int windowTokens, int minMatch) {
  if (prefix.empty()) return suffix;
  if (suffix.empty()) return prefix;
  const size_t window = static_cast<size_t>(std::max(windowTokens, 0));
  // The window is capped by the prefix length, so the pointer cannot move before the first token.
  const std::span<const int> tail(prefix.data() + prefix.size() - std::min(window, prefix.size()),
                                  std::min(window, prefix.size()));
  const std::span<const int> head(suffix.data(), std::min(window, suffix.size()));
  // run[j + 1]: length of the common run ending at tail[i] and head[j].
  std::vector<int> previous(head.size() + 1, 0), run(head.size() + 1, 0);
  int best = 0;
  size_t afterBest = 0;
  for (size_t i = 0; i < tail.size(); ++i) {
    for (size_t j = 0; j < head.size(); ++j) {
      // Extends the run that ended one token earlier on both sides, or resets to 0 on a mismatch.
      // Two rows are enough because each depends only on the one before.
      run[j + 1] = tail[i] == head[j] ? previous[j] + 1 : 0;
      // The strict comparison keeps the first of several runs of equal length.
      if (run[j + 1] > best) {
        best = run[j + 1];
        afterBest = j + 1;
      }
    }
    // The finished row becomes the previous one. The stale row needs no clearing, since the next
    // pass rewrites each entry except index 0, which stays 0 in both.
    std::swap(previous, run);
  }
  std::vector<int> merged = prefix;
  // A run shorter than minMatch counts as chance, and the whole suffix is appended.
  merged.insert(merged.end(), suffix.begin() + (best >= minMatch ? static_cast<long>(afterBest) : 0), suffix.end());
  return merged;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history,
                                            float penalty) {
  if (penalty == 1.0f || history.empty()) return;
  // The set makes the penalty apply once per distinct token, however often it has occurred.
  for (const int id : std::set<int>(history.begin(), history.end())) {
    if (id < 0 || static_cast<size_t>(id) >= scores.size()) continue;
    float& score = scores[static_cast<size_t>(id)];
    // Dividing a negative score would raise it, so negatives are multiplied instead. With a
    // penalty of 1.2, 2.4 falls to 2.0 and -1.0 falls to -1.2.
    score = score >= 0 ? score / penalty : score * penalty;
  }
}

// Bans every token that would complete an n-gram already in the history. With n = 3 and history
// 5,6,7,5,6 the key is 5,6; it occurred before 7, so 7 is banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n) {
  // The key needs n - 1 tokens. With fewer, the iterator arithmetic below would start before the
  // history.
  if (n < 1 || history.size() + 1 < static_cast<size_t>(n)) return;
  std::set<int> banned;
  if (n == 1) {
    banned.insert(history.begin(), history.end());
  } else {
    const size_t keyLength = static_cast<size_t>(n - 1);
    const auto key = history.end() - static_cast<long>(keyLength);
    // The bound requires a token after each match, so the key at the very end never matches
    // itself.
    for (size_t i = 0; i + static_cast<size_t>(n) <= history.size(); ++i)
      if (std::equal(key, history.end(), history.begin() + static_cast<long>(i)))
        banned.insert(history[i + keyLength]);
  }
  for (const int id : banned)
    if (id >= 0 && static_cast<size_t>(id) < scores.size()) scores[static_cast<size_t>(id)] = kBanned;
}

// Gives scores that can be changed without touching the model's output. Packed halves and floats
// are converted or copied in one go; other types and strided layouts go through the array's own
// indexing.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
  std::vector<float> scores(static_cast<size_t>(logits.count()));
  if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float16) {
    coreml::halfToFloat(static_cast<const uint16_t*>(logits.dataPointer()), scores.data(), scores.size());
  } else if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float32) {
    std::memcpy(scores.data(), logits.dataPointer(), scores.size() * sizeof(float));
  } else {
    for (int64_t i = 0; i < logits.count(); ++i) scores[static_cast<size_t>(i)] = static_cast<float>(logits[i]);
  }
  return scores;
}

void CoherePipeline::zeroFill(MLMultiArray& array) {
  const bool packed = array.dataType() == MLMultiArrayDataType::float16 ||
                      array.dataType() == MLMultiArrayDataType::float32 ||
                      array.dataType() == MLMultiArrayDataType::int32;
  // An all-zero bit pattern is the value 0 in these three types. The memory must also be packed,
  // because with strides count * element size would not cover the right bytes.
  if (packed && array.isContiguous()) {
    std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * coreml::elementSize(array.dataType()));
    return;
  }
  for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0);
}

// Opens the encoder frames that carry audio and closes the padding after them. With a length of
// 438 and 13 valid, positions 0 to 12 stay 0 and 13 to 437 are masked. The clamp keeps a valid
// count outside the range from writing beyond the mask.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
  auto mask = zeroMask(encoderSeqLen, dtype);
  maskPositions(*mask, std::max(0, std::min(encoderValid, encoderSeqLen)), encoderSeqLen);
  return mask;
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
  // The growing form is exactly as long as the tokens fed so far, so it has nothing to hide. The
  // static form keeps one shape for all steps and must mask the slots after the current step.
  if (!useStatic) return zeroMask(step + 1, dtype);
  auto mask = zeroMask(CohereAsrConfig::maxSeqLen, dtype);
  maskPositions(*mask, step + 1, CohereAsrConfig::maxSeqLen);
  return mask;
}

std::pair<std::shared_ptr<MLMultiArray>, int> CoherePipeline::runEncoder(
    const std::vector<std::vector<float>>& paddedMel, int featureLength, const coreml::MLModel& encoder) {
  auto features = std::make_shared<MLMultiArray>(
      std::vector<int64_t>{1, CohereAsrConfig::numMelBins, kMelFrames}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(features->dataPointer());
  // at() throws if a band is absent, but copy_n does not check the row length. Each row must
  // already hold kMelFrames values, which padOrTruncate() sees to.
  for (size_t band = 0; band < static_cast<size_t>(CohereAsrConfig::numMelBins); ++band)
    std::copy_n(paddedMel.at(band).begin(), kMelFrames, out + band * kMelFrames);
  const coreml::MLDictionaryFeatureProvider input({
      {"input_features", MLFeatureValue::featureValue(features)},
      {"feature_length", MLFeatureValue::featureValue(int32Array({1}, featureLength))},
  });
  const auto output = encoder.prediction(input);
  const auto hidden = output->featureValue("hidden_states");
  if (!hidden || !hidden->multiArrayValue())
    throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  const std::shared_ptr<MLMultiArray>& states = hidden->multiArrayValue();
  // Dimension 1 is the sequence; an array without it cannot be attended to.
  if (states->shape().size() < 2)
    throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has rank " +
                                         std::to_string(states->shape().size()) + ", expected at least 2");
  const int sequence = static_cast<int>(states->shape()[1]);
  // The sequence length reported by the model caps the estimate, so the valid count fits the array
  // that was actually returned.
  return {states, encoderValidFrames(featureLength, sequence, kMelFrames, kEncoderFrames)};
}

namespace {

// The type of k_cache_0 is used for all caches and both masks. Half precision is the fallback when
// the description gives no array constraint.
MLMultiArrayDataType cacheType(const coreml::MLModel& decoder) {
  const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
  const auto k0 = inputs.find("k_cache_0");
  if (k0 != inputs.end() && k0->second.type == coreml::MLFeatureType::multiArray && k0->second.multiArrayConstraint)
    return k0->second.multiArrayConstraint->dataType;
  return MLMultiArrayDataType::float16;
}

std::string cacheName(char kind, int layer) { return std::string(1, kind) + "_cache_" + std::to_string(layer); }

}  // namespace

// Runs the decoder one position at a time. The prompt is fed first, then each chosen token, until
// the end token or the position limit. Every step uses the same encoder states and cross mask,
// while the self mask and caches change.
std::vector<int> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                     int encoderValidFrames, CohereAsrConfig::Language language,
                                                     int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                                     const coreml::MLModel& decoder, bool useStaticSelfMask) {
  const MLMultiArrayDataType dtype = cacheType(decoder);
  std::map<std::string, std::shared_ptr<MLMultiArray>> caches;
  for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer)
    for (const char kind : {'k', 'v'}) {
      auto cache = std::make_shared<MLMultiArray>(
          std::vector<int64_t>{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim},
          dtype);
      // The first step has no past, so the caches start as zeros in the full shape the decoder is
      // fed.
      zeroFill(*cache);
      caches[cacheName(kind, layer)] = std::move(cache);
    }
  const auto crossMask =
      buildCrossAttentionMask(static_cast<int>(encoderHidden->shape()[1]), encoderValidFrames, dtype);
  const std::array<int, 10> prompt = CohereAsrConfig::promptSequence(language);
  // Capped at maxSeqLen because the caches and the static mask have only that many slots.
  const int positions = std::min(kPromptLength + maxNewTokens, CohereAsrConfig::maxSeqLen);

  std::vector<int> history, output;
  int current = prompt[0];
  for (int t = 0; t < positions; ++t) {
    std::map<std::string, MLFeatureValue> features{
        {"input_id", MLFeatureValue::featureValue(int32Array({1, 1}, current))},
        {"position_id", MLFeatureValue::featureValue(int32Array({1, 1}, t))},
        {"encoder_hidden_states", MLFeatureValue::featureValue(encoderHidden)},
        {"cross_attention_mask", MLFeatureValue::featureValue(crossMask)},
        {"attention_mask", MLFeatureValue::featureValue(buildSelfAttentionMask(t, useStaticSelfMask, dtype))},
    };
    for (const auto& [name, cache] : caches) features.emplace(name, MLFeatureValue::featureValue(cache));
    const auto result = decoder.prediction(coreml::MLDictionaryFeatureProvider(std::move(features)));
    const auto logits = result->featureValue("logits");
    if (!logits || !logits->multiArrayValue()) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    std::vector<float> scores = copyLogitsFloat32(*logits->multiArrayValue());
    // The penalty comes before the ban, so the ban value is written last and is not scaled. On
    // equal scores max_element takes the lowest id.
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    int next = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    // The token just fed joins the history only after its own step's scores.
    history.push_back(current);
    // While the prompt lasts, the model's choice is replaced by the next prompt token. Steps 0 to
    // 8 feed prompt tokens 1 to 9 forward, so step 9, which sees the last of them, is the first
    // whose choice counts.
    if (t < kPromptLength - 1) {
      next = prompt[static_cast<size_t>(t + 1)];
    } else if (next == CohereAsrConfig::SpecialTokens::eosToken) {
      // The end token is not part of the output, and the caches of this step are no longer needed.
      return output;
    } else {
      output.push_back(next);
    }
    for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer)
      for (const char kind : {'k', 'v'}) {
        // Each cache comes back under its input name plus "_out", as in k_cache_0_out, and becomes
        // the input of the next step. Keeping an old one would lose the position just decoded.
        const auto updated = result->featureValue(cacheName(kind, layer) + "_out");
        if (!updated || !updated->multiArrayValue())
          throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
        caches[cacheName(kind, layer)] = updated->multiArrayValue();
      }
    current = next;
  }
  return output;
}

CoherePipeline::Window CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                        CohereAsrConfig::Language language, int maxNewTokens,
                                                        float repetitionPenalty, int noRepeatNgram) const {
  CohereMelSpectrogram::Output features = melExtractor_.compute(audio);
  const CohereMelSpectrogram::Fixed fixed =
      CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, kMelFrames);
  // Audio shorter than one hop has no valid frame. It must be stopped here, because
  // encoderValidFrames() would raise the count to 1 and the decoder would run on pure padding.
  if (fixed.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
  Window window;
  auto start = Clock::now();
  // The encoder time excludes the mel features, which are computed before the clock starts. The
  // clock is then restarted for the decoder.
  const auto [hidden, validFrames] = runEncoder(fixed.mel, fixed.featureLength, *models.encoder);
  window.encoderSeconds = secondsSince(start);
  start = Clock::now();
  window.tokens = decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                                      *models.decoder, usesStaticSelfMask(models.decoderVariant));
  window.decoderSeconds = secondsSince(start);
  return window;
}

// Handles one window only: padOrTruncate() drops mel frames beyond kMelFrames, so longer
// recordings belong in transcribeLong().
CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
  requireFiniteSamples(audio, &CohereAsrError::invalidInput);
  const auto start = Clock::now();
  Window window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  TranscriptionResult result;
  // The text must be built before the next line moves the tokens away.
  result.text = convertTokensToText(window.tokens, models.vocabulary);
  result.tokenIds = std::move(window.tokens);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   int maxNewTokens, float repetitionPenalty,
                                                                   int noRepeatNgram) const {
  requireFiniteSamples(audio, &CohereAsrError::invalidInput);
  const auto start = Clock::now();
  if (audio.size() <= static_cast<size_t>(CohereAsrConfig::maxSamples))
    return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  TranscriptionResult result;
  // Windows start every 30 s and last up to 35 s. A 60 s recording of 960000 samples gives two: 0
  // to 560000 and 480000 to 960000. Another one starts only if audio remains past the current
  // window, so each later window has more than the 5 s overlap and is never too short for the
  // encoder.
  for (size_t windowStart = 0;; windowStart += kHopSamples) {
    const size_t end = std::min(windowStart + CohereAsrConfig::maxSamples, audio.size());
    Window window = transcribeWindow(audio.subspan(windowStart, end - windowStart), models, language, maxNewTokens,
                                     repetitionPenalty, noRepeatNgram);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
    // The first merge meets an empty prefix and simply returns the window's tokens. Later ones
    // remove the repeated tokens of the overlap where a long enough run is found.
    result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, kMergeWindowTokens, kMergeMinMatch);
    if (windowStart + CohereAsrConfig::maxSamples >= audio.size()) break;
  }
  // Converted once from the merged ids, so tokens removed at a seam never reach the text.
  result.text = convertTokensToText(result.tokenIds, models.vocabulary);
  result.totalSeconds = secondsSince(start);
  return result;
}

}  // namespace aurelo
