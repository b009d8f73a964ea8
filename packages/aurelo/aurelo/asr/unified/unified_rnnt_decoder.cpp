/*
 * Turns encoder frames into tokens by alternating between two models: the joint picks a token from
 * one encoder frame and the prediction network's output, and the network then consumes that token.
 * decode() works on local copies of the state and stores them only at its end. The stored state
 * lags one token behind the network, so each call over a non-empty range first runs the network on
 * the last token again.
 */
#include "aurelo/asr/unified/unified_rnnt_decoder.h"

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/unified/unified_feature_providers.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> int32Array(std::vector<int64_t> shape, int32_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  auto* data = static_cast<int32_t*>(array->dataPointer());
  std::fill(data, data + array->count(), value);
  return array;
}

}  // namespace

// Begins in the same state that reset() restores. The states are sized from the parameter, which
// is copied and not moved, so it is still intact at that point.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const coreml::MLModel> decoderModel,
                                       std::shared_ptr<const coreml::MLModel> jointDecisionModel,
                                       UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState(config)),
      cState_(zeroState(config)),
      lastToken_(static_cast<int32_t>(config.blankIdx())) {}

void UnifiedRnntDecoder::reset() {
  // New arrays replace the old ones instead of being zeroed in place, since after a decode the
  // members may point at arrays the model returned.
  hState_ = zeroState(config_);
  cState_ = zeroState(config_);
  lastToken_ = static_cast<int32_t>(config_.blankIdx());
}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
  // A new array is zero-filled.
  return std::make_shared<MLMultiArray>(std::vector<int64_t>{config.decoderLayers(), 1, config.decoderHidden()},
                                        MLMultiArrayDataType::float32);
}

// Feeds one token, with a target length of 1, and returns the new state without touching the
// members; the caller decides what to keep.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const std::shared_ptr<MLMultiArray>& h,
                                                               const std::shared_ptr<MLMultiArray>& c) const {
  const UnifiedDecoderFeatureProvider input(h, c, int32Array({1, 1}, token), int32Array({1}, 1));
  const auto result = decoderModel_->prediction(input);
  DecoderStep step{EncoderCacheManager::multiArray(*result, "decoder"), EncoderCacheManager::multiArray(*result, "h_out"), EncoderCacheManager::multiArray(*result, "c_out")};
  if (!step.output || !step.h || !step.c) throw ASRError::processingFailed("Unified decoder failed");
  return step;
}

// Copies the column of frame t into a fresh [1, C, 1] float array, the shape handed to the joint.
std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::extractEncoderStep(const MLMultiArray& encoded, int64_t t) {
  const int64_t channels = encoded.shape().at(1);
  auto step = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, channels, 1}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(step->dataPointer());
  if (encoded.dataType() == MLMultiArrayDataType::float32) {
    const auto* in = static_cast<const float*>(encoded.dataPointer());
    const int64_t channelStride = encoded.strides()[1], timeStride = encoded.strides()[2];
    // Steps through memory by the strides, since channels need not be adjacent. With strides {96,
    // 1, 8}, frame 2 and channel 3 are at 2 * 8 + 3 = 19.
    for (int64_t i = 0; i < channels; ++i) out[i] = in[t * timeStride + i * channelStride];
  } else {
    // Other element types cannot be read through a float pointer, so each value is fetched by
    // index and converted.
    for (int64_t i = 0; i < channels; ++i) out[i] = static_cast<float>(encoded.value({0, i, t}));
  }
  return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int64_t begin,
                                                                     int64_t end, int64_t globalFrameOffset) {
  // An empty range returns before the shape is looked at and without running a model, so the state
  // stays as it is.
  if (begin >= end) return {};
  if (encoded.shape().size() != 3 || begin < 0 || end > encoded.shape()[2])
    throw ASRError::processingFailed("Unified frame range outside the encoder output");

  // P, the state before its token is consumed, is what gets stored.
  int32_t pToken = lastToken_;
  std::shared_ptr<MLMultiArray> pH = hState_, pC = cState_;
  // Rebuilds the network output for the last token. If the previous call ended on token 3, this
  // consumes 3 from the state before it and arrives where that call left off.
  DecoderStep current = runDecoder(pToken, pH, pC);
  std::vector<Emission> emissions;
  const auto blank = static_cast<int32_t>(config_.blankIdx());
  for (int64_t t = begin; t < end; ++t) {
    const auto x = extractEncoderStep(encoded, t);
    // The limit counts tokens per frame. At 0 the joint is never asked and nothing is emitted.
    for (int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame(); ++symbol) {
      const UnifiedJointDecisionFeatureProvider input(x, current.output);
      const auto result = jointDecisionModel_->prediction(input);
      const auto tokenId = EncoderCacheManager::multiArray(*result, "token_id");
      if (!tokenId || tokenId->count() < 1) throw ASRError::processingFailed("Unified joint decision missing token_id");
      const auto k = static_cast<int32_t>((*tokenId)[0]);
      // Blank moves on to the next frame without advancing the network, so current serves that
      // frame too.
      if (k == blank) break;
      const auto tokenProb = EncoderCacheManager::multiArray(*result, "token_prob");
      const float p = tokenProb && tokenProb->count() > 0 ? static_cast<float>((*tokenProb)[0]) : 0.0f;
      emissions.push_back(Emission{k, t + globalFrameOffset, p});
      pToken = k;
      // current.h and current.c are the state before k is consumed. They must be saved before the
      // next line but one replaces current; saved later, the next call would feed k to a state
      // that already contains it.
      pH = current.h;
      pC = current.c;
      current = runDecoder(k, current.h, current.c);
    }
  }
  // The members change only here, after the last prediction, so an exception above leaves them
  // untouched.
  lastToken_ = pToken;
  hState_ = std::move(pH);
  cState_ = std::move(pC);
  return emissions;
}

}  // namespace aurelo
