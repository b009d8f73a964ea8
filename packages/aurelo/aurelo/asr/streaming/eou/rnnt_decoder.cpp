/*
 * Runs the greedy loop over one chunk's frames and keeps the prediction state between chunks. For
 * each frame, decodeWithEOU asks step() for a symbol, and step() uses the fused model if there is
 * one and the two separate networks otherwise. The step functions are const and only return the
 * new state; decodeWithEOU alone adopts it, after a token that is neither blank nor end of
 * utterance. Call resetState before an unrelated stream, since decoding itself does not clear
 * anything.
 */
#include "aurelo/asr/streaming/eou/rnnt_decoder.h"

#include <algorithm>

#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/streaming/streaming_arrays.h"

namespace aurelo {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> zeroState() {
  return EncoderCacheManager::createZeroArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize},
                                              MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> required(const MLFeatureProvider& output, const std::string& name) {
  auto array = EncoderCacheManager::multiArray(output, name);
  if (!array) throw RnntDecoderError::missingOutput(name);
  return array;
}

int32_t tokenOf(const MLFeatureProvider& output) {
  auto tokens = required(output, "token_id");
  // An empty array counts as a missing output, because element 0 is read next.
  if (tokens->count() < 1) throw RnntDecoderError::missingOutput("token_id");
  return static_cast<int32_t>((*tokens)[0]);
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                         std::shared_ptr<coreml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
  // Gives the first step real state arrays to pass to the models.
  resetState();
}

void RnntDecoder::resetState() {
  hState_ = zeroState();
  cState_ = zeroState();
  lastToken_ = blankId;
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int64_t /*timeOffset*/,
                                        int64_t skipFrames, std::optional<int64_t> validOutLen) {
  DecodeResult result;
  // Output that is not three-dimensional counts as zero frames and yields an empty result, not an
  // error.
  const int64_t frames = encoderOutput.shape().size() == 3 ? encoderOutput.shape()[2] : 0;
  // The given length can only shorten the chunk. With 10 frames, skipFrames 2 and validOutLen 7,
  // frames 2 to 6 are decoded.
  const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
  for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
    const auto encoderStep = frameSlice(encoderOutput, t);
    // After two symbols the walk moves on even without a blank, which bounds the model calls per
    // frame.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      StepResult next = step(encoderStep);
      if (next.token == eouId) {
        // The utterance ended: the rest of the chunk is not decoded and this
        // step's state is not adopted.
        result.eouDetected = true;
        return result;
      }
      // A blank drops the returned state too, so the next frame starts from the state of the last
      // emitted token.
      if (next.token == blankId) break;
      result.tokenIds.push_back(next.token);
      result.tokenFrames.push_back(static_cast<int>(t));
      // Token and both states change together, as the next step feeds all three to the prediction
      // network. A step that throws has changed none of them.
      lastToken_ = next.token;
      hState_ = std::move(next.hState);
      cState_ = std::move(next.cState);
    }
  }
  return result;
}

RnntDecoder::StepResult RnntDecoder::step(const std::shared_ptr<MLMultiArray>& encoderStep) const {
  return fusedModel_ ? fusedStep(encoderStep) : referenceStep(encoderStep);
}

RnntDecoder::StepResult RnntDecoder::referenceStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
  const MLDictionaryFeatureProvider predictionInput({
      {"targets", MLFeatureValue::featureValue(int32Array({1, 1}, lastToken_))},
      {"target_length", MLFeatureValue::featureValue(int32Array({1}, 1))},
      {"h_in", MLFeatureValue::featureValue(hState_)},
      {"c_in", MLFeatureValue::featureValue(cState_)},
  });
  const auto prediction = decoderModel_->prediction(predictionInput);
  auto decoderStep = required(*prediction, "decoder");
  // A prediction network that returns several time steps contributes its last.
  if (decoderStep->shape().size() == 3 && decoderStep->shape()[2] >= 2)
    decoderStep = frameSlice(*decoderStep, decoderStep->shape()[2] - 1);
  const MLDictionaryFeatureProvider jointInput({
      {"encoder_step", MLFeatureValue::featureValue(encoderStep)},
      {"decoder_step", MLFeatureValue::featureValue(decoderStep)},
  });
  const auto joint = jointModel_->prediction(jointInput);
  const int32_t token = tokenOf(*joint);
  // The states are required even when the token is blank, so a model lacking them fails at its
  // first step.
  return {token, required(*prediction, "h_out"), required(*prediction, "c_out")};
}

RnntDecoder::StepResult RnntDecoder::fusedStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
  const MLDictionaryFeatureProvider input({
      {"targets", MLFeatureValue::featureValue(int32Array({1, 1}, lastToken_))},
      {"h_in", MLFeatureValue::featureValue(hState_)},
      {"c_in", MLFeatureValue::featureValue(cState_)},
      {"encoder_step", MLFeatureValue::featureValue(encoderStep)},
  });
  const auto output = fusedModel_->prediction(input);
  const int32_t token = tokenOf(*output);
  return {token, required(*output, "h_out"), required(*output, "c_out")};
}

}  // namespace aurelo
