#include "aurelo/tts/kokoro/kokoro_ane_synthesizer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "aurelo/tts/kokoro/kokoro_ane_arrays.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using Array = KokoroAneArrays::Array;
using Inputs = std::map<std::string, Array>;
using Outputs = std::shared_ptr<coreml::MLFeatureProvider>;
constexpr size_t kStyleWidth = 128;

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

// Runs `stage` on its model from the store and writes its prediction time.
Outputs predict(KokoroAneStage stage, const KokoroAneModelStore& store, const Inputs& inputs,
                KokoroAneStageTimings& timings) {
  const auto model = store.model(stage);
  std::map<std::string, coreml::MLFeatureValue> features;
  for (const auto& [name, array] : inputs) features[name] = coreml::MLFeatureValue::featureValue(array);
  const coreml::MLDictionaryFeatureProvider provider(std::move(features));
  const auto start = std::chrono::steady_clock::now();
  Outputs outputs;
  try {
    outputs = model->prediction(provider);
  } catch (const dispatch::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    throw KokoroAneError::predictionFailed(rawValue(stage), localizedDescription(error));
  }
  timings[stage] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return outputs;
}

const coreml::MLMultiArray& outputArray(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
  const auto value = outputs ? outputs->featureValue(key) : std::nullopt;
  if (!value || !value->multiArrayValue())
    throw KokoroAneError::unexpectedOutputShape(rawValue(stage), "MLMultiArray for '" + key + "'", "nil");
  return *value->multiArrayValue();
}

Array rebuild16(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
  const auto& array = outputArray(outputs, key, stage);
  return KokoroAneArrays::float16Array(array.shape(), array);
}

Array rebuild32(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
  const auto& array = outputArray(outputs, key, stage);
  return KokoroAneArrays::float32Array(array.shape(), array);
}

void requireStyleWidth(const std::vector<float>& values, const char* name) {
  if (values.size() != kStyleWidth)
    throw KokoroAneError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                           std::to_string(values.size()));
}

}  // namespace

double& KokoroAneStageTimings::operator[](KokoroAneStage stage) {
  // One field per stage, in chain order.
  static constexpr double KokoroAneStageTimings::*kFields[] = {
      &KokoroAneStageTimings::albert,  &KokoroAneStageTimings::postAlbert, &KokoroAneStageTimings::alignment,
      &KokoroAneStageTimings::prosody, &KokoroAneStageTimings::noise,      &KokoroAneStageTimings::vocoder,
      &KokoroAneStageTimings::tail};
  return this->*kFields[static_cast<int>(stage)];
}

KokoroAneStageTimings& KokoroAneStageTimings::operator+=(const KokoroAneStageTimings& other) {
  KokoroAneStageTimings copy = other;
  for (KokoroAneStage stage : allKokoroAneStages) (*this)[stage] += copy[stage];
  return *this;
}

std::vector<int32_t> KokoroAneSynthesizer::frameCounts(const std::vector<float>& durations) {
  std::vector<int32_t> frames;
  frames.reserve(durations.size());
  for (size_t i = 0; i < durations.size(); ++i) {
    const double rounded = std::round(double(durations[i]));  // halves away from zero
    if (!std::isfinite(rounded) || rounded > std::numeric_limits<int32_t>::max() ||
        rounded < std::numeric_limits<int32_t>::min())
      throw KokoroAneError::predictionFailed(rawValue(KokoroAneStage::postAlbert),
                                             "duration " + foundation::formatFloat(durations[i]) + " at index " +
                                                 std::to_string(i) + " is not a frame count");
    frames.push_back(std::max<int32_t>(1, int32_t(rounded)));
  }
  return frames;
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(const std::vector<int32_t>& inputIds,
                                                          const std::vector<float>& styleS,
                                                          const std::vector<float>& styleTimbre, float speed,
                                                          const KokoroAneModelStore& store, std::stop_token stop) {
  requireStyleWidth(styleS, "style_s");
  requireStyleWidth(styleTimbre, "style_timbre");
  checkCancellation(stop);
  const int64_t T = int64_t(inputIds.size());
  const Array ids = KokoroAneArrays::int32Array({1, T}, inputIds);
  const Array mask = KokoroAneArrays::int32Array({1, T}, std::vector<int32_t>(size_t(T), 1));
  const Array style = KokoroAneArrays::float16Array({1, int64_t(kStyleWidth)}, styleS);
  const Array timbre32 = KokoroAneArrays::float32Array({1, int64_t(kStyleWidth)}, styleTimbre);
  const Array timbre16 = KokoroAneArrays::float16Array({1, int64_t(kStyleWidth)}, styleTimbre);
  const Array speedArray = KokoroAneArrays::float16Array({1}, std::vector<float>{speed});
  KokoroAneSynthesisResult result;

  using S = KokoroAneStage;
  auto out = predict(S::albert, store, {{"input_ids", ids}, {"attention_mask", mask}}, result.timings);
  const Array bertDur = rebuild16(out, "bert_dur", S::albert);
  checkCancellation(stop);

  out = predict(S::postAlbert, store,
                {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", style}, {"speed", speedArray},
                 {"attention_mask", mask}},
                result.timings);
  const std::vector<int32_t> frames = frameCounts(KokoroAneArrays::readFloats(outputArray(out, "duration", S::postAlbert)));
  int64_t totalFrames = 0;
  for (int32_t f : frames) totalFrames += f;
  if (totalFrames > KokoroAneConstants::maxAcousticFrames)
    throw KokoroAneError::acousticFramesExceedCap(long(totalFrames), KokoroAneConstants::maxAcousticFrames);
  const Array predDur = KokoroAneArrays::int32Array({1, int64_t(frames.size())}, frames);
  const Array d = rebuild16(out, "d", S::postAlbert);
  const Array tEn = rebuild16(out, "t_en", S::postAlbert);
  checkCancellation(stop);

  out = predict(S::alignment, store, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, result.timings);
  const Array en = rebuild16(out, "en", S::alignment);
  const Array asr = rebuild16(out, "asr", S::alignment);
  checkCancellation(stop);

  out = predict(S::prosody, store, {{"en", en}, {"style_s", style}}, result.timings);
  const coreml::MLMultiArray& f0 = outputArray(out, "F0", S::prosody);
  const coreml::MLMultiArray& n = outputArray(out, "N", S::prosody);
  const auto prosodyOutputs = out;  // keeps F0 and N alive through the next stages
  checkCancellation(stop);
  const Array f0Curve32 = KokoroAneArrays::float32Array(f0.shape(), f0);

  out = predict(S::noise, store, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, result.timings);
  checkCancellation(stop);
  const Array f0Curve16 = KokoroAneArrays::float16Array(f0.shape(), f0);
  const Array nPred = KokoroAneArrays::float16Array(n.shape(), n);
  const Array xSource0 = rebuild16(out, "x_source_0", S::noise);
  const Array xSource1 = rebuild16(out, "x_source_1", S::noise);

  out = predict(S::vocoder, store,
                {{"asr", asr}, {"F0_curve", f0Curve16}, {"N_pred", nPred}, {"x_source_0", xSource0},
                 {"x_source_1", xSource1}, {"style_timbre", timbre16}},
                result.timings);
  checkCancellation(stop);
  const Array xPre = rebuild32(out, "x_pre", S::vocoder);

  out = predict(S::tail, store, {{"x_pre", xPre}}, result.timings);
  result.samples = KokoroAneArrays::readFloats(outputArray(out, "audio", S::tail));
  result.encoderTokens = int(T);
  result.acousticFrames = int(totalFrames);
  return result;
}

}  // namespace aurelo
