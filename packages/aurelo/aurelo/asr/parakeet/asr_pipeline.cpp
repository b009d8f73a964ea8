// The single-window recognition path of AsrManager: one window or chunking,
// the three model stages on one window with the TDT decoder, the models'
// input features, and the token-level results (text, confidence, timings).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/shared/sentence_piece_text.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/shared/ml_array_cache.h"
#include "dispatch/cancellation_error.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr double kSecondsPerFrame = 0.08;

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

std::shared_ptr<MLMultiArray> requiredArray(const coreml::MLFeatureProvider& output,
                                            const char* name, const char* message) {
  auto value = output.featureValue(name);
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(message);
  return value->multiArrayValue();
}

std::string sortedNames(const coreml::MLFeatureProvider& provider) {
  std::string out;
  for (const std::string& name : provider.featureNames())
    out += (out.empty() ? "" : ", ") + name;  // a std::set: sorted
  return out;
}

// TDT_EMISSION_DELAY_FRAMES as a decimal integer, else 1.
int emissionDelayFrames() {
  const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
  if (!raw) return 1;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return value;
}

int ceilFrames(int64_t samples) { return int((samples + 1279) / 1280); }

// Hands the preprocessor's sample array back to the shared cache however
// the window ends.
struct SignalReturn {
  std::shared_ptr<MLMultiArray> signal;
  ~SignalReturn() { sharedMLArrayCache().returnArray(std::move(signal)); }
};

}  // namespace

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples,
                                          TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const int64_t n = int64_t(samples.size());
  if (n < minimumSamples()) throw ASRError::invalidAudioData();
  requireFiniteSamples(samples, &ASRError::processingFailed);
  auto startTime = std::chrono::steady_clock::now();
  if (n > kWindowSamples)
    return transcribeChunked(ArrayAudioSampleSource(samples), startTime, language, stop);

  AlignedAudio aligned = frameAlignedAudio(samples, true);
  aligned.samples.resize(kWindowSamples, 0.0f);
  InferenceResult inference = executeMLInferenceWithTimings(
      aligned.samples, aligned.frameAlignedLength, std::nullopt, decoderState, 0, true, 0, language,
      std::nullopt, std::nullopt, stop);
  double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

  const TdtHypothesis& h = inference.hypothesis;
  std::string text = convertTokensToText(h.ySequence);
  std::vector<TokenTiming> timings =
      createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
  bool isEmpty = foundation::trimmingWhitespaceAndNewlines(text).empty();
  float confidence = calculateConfidence(int(h.ySequence.size()), isEmpty, h.tokenConfidences);
  return ASRResult{.text = std::move(text),
                   .confidence = confidence,
                   .duration = double(n) / double(config_.sampleRate),
                   .processingTime = processingTime,
                   .tokenTimings = std::move(timings)};
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& paddedAudio, std::optional<int> originalLength,
    std::optional<int> actualAudioFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
    bool isLastChunk, int globalFrameOffset, std::optional<Language> language,
    std::optional<int> emitTokensAfterGlobalFrame, std::optional<int> initialTimeIndexOverride,
    std::stop_token stop) {
  const Installed models = installed();
  auto preprocessorInput = preparePreprocessorInput(paddedAudio, originalLength);
  SignalReturn giveBack{preprocessorInput->featureValue("audio_signal")->multiArrayValue()};
  if (!models.preprocessor) throw ASRError::notInitialized();
  checkCancellation(stop);
  std::shared_ptr<coreml::MLFeatureProvider> encoderOutput =
      models.preprocessor->prediction(*preprocessorInput, predictionOptions_);
  if (models.encoder) {
    auto encoderInput = prepareEncoderInput(*models.encoder, *encoderOutput, *preprocessorInput);
    checkCancellation(stop);
    encoderOutput = models.encoder->prediction(*encoderInput, predictionOptions_);
  }
  auto encoded = requiredArray(*encoderOutput, "encoder", "Invalid encoder output");
  auto lengthArray =
      requiredArray(*encoderOutput, "encoder_length", "Invalid encoder output length");
  if (lengthArray->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
  double reported = (*lengthArray)[0];
  if (!std::isfinite(reported) || std::fabs(reported) > 1e9)
    throw ASRError::processingFailed("Invalid encoder output length");
  const int encoderSequenceLength = int(std::trunc(reported));
  const int frames =
      actualAudioFrames.value_or(ceilFrames(originalLength.value_or(int(paddedAudio.size()))));

  if (!models.bundle || !models.decoder || !models.joint) throw ASRError::notInitialized();
  TdtHypothesis hypothesis =
      decode(models, encoded, encoderSequenceLength, frames, decoderState, contextFrameAdjustment,
             isLastChunk, globalFrameOffset, language, emitTokensAfterGlobalFrame,
             initialTimeIndexOverride, stop);
  return InferenceResult{.hypothesis = std::move(hypothesis),
                         .encoderSequenceLength = encoderSequenceLength};
}

TdtHypothesis AsrManager::decode(
    const Installed& models, std::shared_ptr<MLMultiArray> encoderOutput, int encoderSequenceLength,
    int frames, TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language,
    std::optional<int> emitTokensAfterGlobalFrame, std::optional<int> initialTimeIndexOverride,
    std::stop_token stop) const {
  const AsrModelVersion version = models.bundle->version;
  ASRConfig adapted = config_;
  adapted.tdtConfig.blankId = blankId(version);
  adapted.encoderHiddenSize = encoderHiddenSize(version);
  switch (version) {
    case AsrModelVersion::v3:
      return TdtDecoderV3(adapted).decodeWithTimings(
          encoderOutput, encoderSequenceLength, frames, *models.decoder, *models.joint,
          decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
          models.vocabulary.get(), emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
      if (language)
        logger_.debug(
            "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
            "model is " +
            std::string(caseName(version)) + ".");
      return TdtDecoderV2(adapted).decoder().decodeWithTimings(
          encoderOutput, encoderSequenceLength, frames, *models.decoder, *models.joint,
          decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::nullopt,
          nullptr, std::nullopt, std::nullopt, stop);
    case AsrModelVersion::tdtJa:
      if (language)
        logger_.debug(
            "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
            "Latin/Cyrillic only; Japanese "
            "output is always kept.");
      return TdtDecoderV3(adapted).decodeWithTimings(
          encoderOutput, encoderSequenceLength, frames, *models.decoder, *models.joint,
          decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::nullopt,
          nullptr, std::nullopt, std::nullopt, stop);
  }
  throw ASRError::notInitialized();
}

std::shared_ptr<MLDictionaryFeatureProvider> AsrManager::preparePreprocessorInput(
    const std::vector<float>& samples, std::optional<int> actualLength) const {
  const int64_t n = int64_t(samples.size());
  auto signal = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(),
            static_cast<float*>(signal->dataPointer()));  // one row: contiguous
  auto length =
      std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
  length->setValue(0, double(actualLength.value_or(int(n))));
  return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
      {"audio_signal", MLFeatureValue::featureValue(signal)},
      {"audio_length", MLFeatureValue::featureValue(length)}});
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::prepareEncoderInput(
    const coreml::MLModel& encoder, const coreml::MLFeatureProvider& preprocessorOutput,
    const coreml::MLFeatureProvider& originalInput) const {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  std::map<std::string, MLFeatureValue> features;
  for (const auto& [name, description] : inputs) {
    std::optional<MLFeatureValue> value = preprocessorOutput.featureValue(name);
    if (!value) value = originalInput.featureValue(name);
    if (!value)
      throw ASRError::processingFailed("Missing required encoder input: " + name +
                                       ". Available inputs: " + sortedNames(preprocessorOutput) +
                                       ", fallback inputs: " + sortedNames(originalInput));
    features[name] = *value;
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

AsrManager::AlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples,
                                                       bool allowAlignment) {
  const int64_t n = int64_t(samples.size());
  const int64_t a = (n + kSamplesPerFrame - 1) / kSamplesPerFrame * kSamplesPerFrame;
  if (allowAlignment && a > n && a <= kWindowSamples) {
    samples.resize(size_t(a), 0.0f);
    return AlignedAudio{std::move(samples), int(a)};
  }
  return AlignedAudio{std::move(samples), int(n)};
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return 0.1f;
  if (tokenConfidences.empty() || int(tokenConfidences.size()) != tokenCount) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f);
  return std::max(std::min(sum / float(tokenCount), 1.0f), 0.1f);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() ||
      confidences.size() != tokenIds.size())
    return {};
  const bool hasDurations = !tokenDurations.empty();
  struct Entry {
    int id, frame;
    float confidence;
    int duration;
  };
  size_t count = std::min({tokenIds.size(), timestamps.size(), confidences.size(),
                           hasDurations ? tokenDurations.size() : tokenIds.size()});
  std::vector<Entry> entries;
  for (size_t k = 0; k < count; ++k)
    entries.push_back(
        {tokenIds[k], timestamps[k], confidences[k], hasDurations ? tokenDurations[k] : 0});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

  const int delay = emissionDelayFrames();
  const std::shared_ptr<const Vocabulary> vocabulary = installed().vocabulary;
  std::vector<TokenTiming> timings;
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    double start = double(std::max(e.frame - delay, 0)) * kSecondsPerFrame;
    double end = start + kSecondsPerFrame;
    if (hasDurations && e.duration > 0)
      end = start + std::max(e.duration * kSecondsPerFrame, kSecondsPerFrame);
    else if (k + 1 < entries.size())
      end = std::max(double(std::max(entries[k + 1].frame - delay, 0)) * kSecondsPerFrame,
                     start + kSecondsPerFrame);
    auto entry = vocabulary->find(e.id);
    std::string text = entry != vocabulary->end() ? entry->second : "token_" + std::to_string(e.id);
    std::string token = spacedWordBoundaries(text);
    timings.push_back(TokenTiming{.token = std::move(token),
                                  .tokenId = e.id,
                                  .startTime = start,
                                  .endTime = end,
                                  .confidence = e.confidence});
  }
  return timings;
}

}  // namespace aurelo
