/*
 * Carries one synthesis through seven models in a fixed order, copying each stage's outputs into
 * new arrays for the stages that follow. synthesize() checks the style halves and packs the inputs
 * into a Run, which encodeText, align, prosodyAndSource and waveform then share. Their model calls
 * go through predict(), which records the stage's time in the result by way of the Run.
 * Cancellation is polled before the first stage and after each one but the last, so a stop request
 * does not interrupt a prediction from here.
 */
#include "aurelo/tts/kokoro/kokoro_ane_synthesizer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "aurelo/download/download_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_arrays.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using Array = TtsArrays::Array;
using Inputs = std::map<std::string, Array>;
using Outputs = std::shared_ptr<coreml::MLFeatureProvider>;
// The error text in requireStyleWidth spells out 128 as well, so a change here must be made there
// too.
constexpr size_t kStyleWidth = 128;

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

// Runs `stage` on its model from the store and writes its prediction time.
Outputs predict(KokoroAneStage stage, const KokoroAneModelStore& store, const Inputs& inputs,
                KokoroAneStageTimings& timings) {
  // Taken before the clock starts, so time spent getting the model from the store is not counted.
  // A model that is not loaded throws here, outside the try block, and keeps its own error.
  const auto model = store.model(stage);
  std::map<std::string, coreml::MLFeatureValue> features;
  for (const auto& [name, array] : inputs) features[name] = coreml::MLFeatureValue::featureValue(array);
  const coreml::MLDictionaryFeatureProvider provider(std::move(features));
  const auto start = std::chrono::steady_clock::now();
  Outputs outputs;
  try {
    outputs = model->prediction(provider);
  } catch (const dispatch::CancellationError&) {
    // Passed on unchanged, so that the general handler below cannot report a cancellation as a
    // failed prediction.
    throw;
  } catch (const std::exception& error) {
    throw KokoroAneError::predictionFailed(rawValue(stage), describe(error));
  }
  // Reached only on success, so a failed stage keeps its earlier value. The time is assigned, not
  // added; sums over several runs are made with operator+=.
  timings[stage] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return outputs;
}

// A null provider, a missing key and a value that is not an array all end in the same error, with
// "nil" as what was found. The result is a reference, so callers hold `outputs` until they have
// finished reading it.
const coreml::MLMultiArray& outputArray(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
  const auto value = outputs ? outputs->featureValue(key) : std::nullopt;
  if (!value || !value->multiArrayValue())
    throw KokoroAneError::unexpectedOutputShape(rawValue(stage), "MLMultiArray for '" + key + "'", "nil");
  return *value->multiArrayValue();
}

// Takes the shape from the model's output and stores the values as fp16, the type most later
// stages are fed.
Array rebuild16(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
  const auto& array = outputArray(outputs, key, stage);
  return TtsArrays::float16Array(array.shape(), array);
}

Array rebuild32(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
  const auto& array = outputArray(outputs, key, stage);
  return TtsArrays::float32Array(array.shape(), array);
}

// The width must match exactly: 127 and 129 values both throw. `name` tells the caller which half
// was wrong.
void requireStyleWidth(const std::vector<float>& values, const char* name) {
  if (values.size() != kStyleWidth)
    throw KokoroAneError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                           std::to_string(values.size()));
}

// One run's inputs and where it keeps its timings.
struct Run {
  // These three are references to the caller's objects, so a Run must not outlive the synthesize()
  // call that made it.
  const KokoroAneModelStore& store;
  const std::stop_token& stop;
  KokoroAneStageTimings& timings;
  // The timbre is held twice because the noise stage takes it as fp32 and the vocoder as fp16.
  // synthesize() fills the fields by position, so their order matters.
  Array ids, mask, style, timbre32, timbre16, speed;
};

// What postAlbert hands on: integer durations and the text features.
struct Text {
  Array predDur, d, tEn;
  int64_t frames = 0;  // T_a
};

struct Aligned {
  // The two part ways from here: `en` feeds the prosody stage, `asr` waits for the vocoder.
  Array en, asr;
};

// What the vocoder takes besides "asr" and the timbre.
struct Source {
  // The first two come from the prosody stage, the last two from the noise stage.
  Array f0Curve, nPred, xSource0, xSource1;
};

Text encodeText(const Run& run) {
  using S = KokoroAneStage;
  auto out = predict(S::albert, run.store, {{"input_ids", run.ids}, {"attention_mask", run.mask}}, run.timings);
  // Copied before `out` is reassigned by the next prediction, which may release albert's outputs.
  const Array bertDur = rebuild16(out, "bert_dur", S::albert);
  checkCancellation(run.stop);
  out = predict(S::postAlbert, run.store,
                {{"bert_dur", bertDur}, {"input_ids", run.ids}, {"style_s", run.style}, {"speed", run.speed},
                 {"attention_mask", run.mask}},
                run.timings);
  // Rounding happens here rather than in a model, so the alignment stage receives the same whole
  // numbers that are summed for the cap.
  const auto frames =
      KokoroAneSynthesizer::frameCounts(TtsArrays::readFloats(outputArray(out, "duration", S::postAlbert)));
  Text text;
  // Summed in 64 bits: two durations of 2000000000 each pass frameCounts, and their sum would
  // overflow 32 bits before the cap is tested.
  for (int32_t f : frames) text.frames += f;
  // The cap itself is allowed: 2000 frames pass and 2001 throw, before the alignment stage runs.
  if (text.frames > KokoroAneConstants::maxAcousticFrames)
    throw KokoroAneError::acousticFramesExceedCap(long(text.frames), KokoroAneConstants::maxAcousticFrames);
  text.predDur = TtsArrays::int32Array({1, int64_t(frames.size())}, frames);
  text.d = rebuild16(out, "d", S::postAlbert);
  text.tEn = rebuild16(out, "t_en", S::postAlbert);
  checkCancellation(run.stop);
  return text;
}

Aligned align(const Run& run, const Text& text) {
  const auto out = predict(KokoroAneStage::alignment, run.store,
                           {{"pred_dur", text.predDur}, {"d", text.d}, {"t_en", text.tEn}}, run.timings);
  Aligned aligned{rebuild16(out, "en", KokoroAneStage::alignment), rebuild16(out, "asr", KokoroAneStage::alignment)};
  checkCancellation(run.stop);
  return aligned;
}

Source prosodyAndSource(const Run& run, const Array& en) {
  const auto prosody = predict(KokoroAneStage::prosody, run.store, {{"en", en}, {"style_s", run.style}}, run.timings);
  // `f0` and `n` refer to arrays reached through `prosody`, which therefore stays in scope until
  // the return below has copied them.
  const coreml::MLMultiArray& f0 = outputArray(prosody, "F0", KokoroAneStage::prosody);
  const coreml::MLMultiArray& n = outputArray(prosody, "N", KokoroAneStage::prosody);
  checkCancellation(run.stop);
  // F0 is converted twice from the same output: to fp32 for the noise stage here, and to fp16 for
  // the vocoder in the return.
  const Array f0Curve32 = TtsArrays::float32Array(f0.shape(), f0);
  const auto noise = predict(KokoroAneStage::noise, run.store,
                             {{"F0_curve", f0Curve32}, {"style_timbre", run.timbre32}}, run.timings);
  checkCancellation(run.stop);
  return {TtsArrays::float16Array(f0.shape(), f0), TtsArrays::float16Array(n.shape(), n),
          rebuild16(noise, "x_source_0", KokoroAneStage::noise), rebuild16(noise, "x_source_1", KokoroAneStage::noise)};
}

std::vector<float> waveform(const Run& run, const Array& asr, const Source& source) {
  const auto vocoder = predict(KokoroAneStage::vocoder, run.store,
                               {{"asr", asr}, {"F0_curve", source.f0Curve}, {"N_pred", source.nPred},
                                {"x_source_0", source.xSource0}, {"x_source_1", source.xSource1},
                                {"style_timbre", run.timbre16}},
                               run.timings);
  checkCancellation(run.stop);
  const Array xPre = rebuild32(vocoder, "x_pre", KokoroAneStage::vocoder);
  const auto tail = predict(KokoroAneStage::tail, run.store, {{"x_pre", xPre}}, run.timings);
  // No cancellation check follows the tail, so a stop requested during this last prediction can
  // still yield the finished samples.
  return TtsArrays::readFloats(outputArray(tail, "audio", KokoroAneStage::tail));
}

}  // namespace

double& KokoroAneStageTimings::operator[](KokoroAneStage stage) {
  // One field per stage, in chain order.
  static constexpr double KokoroAneStageTimings::*kFields[] = {
      &KokoroAneStageTimings::albert,  &KokoroAneStageTimings::postAlbert, &KokoroAneStageTimings::alignment,
      &KokoroAneStageTimings::prosody, &KokoroAneStageTimings::noise,      &KokoroAneStageTimings::vocoder,
      &KokoroAneStageTimings::tail};
  // The table is indexed by the enum's number without a range check, so the stages must be
  // numbered 0 to 6 in the table's order.
  return this->*kFields[static_cast<int>(stage)];
}

KokoroAneStageTimings& KokoroAneStageTimings::operator+=(const KokoroAneStageTimings& other) {
  // operator[] is not const, so `other` cannot be indexed directly. The copy also makes adding an
  // object to itself double each field.
  KokoroAneStageTimings copy = other;
  for (KokoroAneStage stage : allKokoroAneStages) (*this)[stage] += copy[stage];
  return *this;
}

std::vector<int32_t> KokoroAneSynthesizer::frameCounts(const std::vector<float>& durations) {
  std::vector<int32_t> frames;
  frames.reserve(durations.size());
  for (size_t i = 0; i < durations.size(); ++i) {
    const double rounded = std::round(double(durations[i]));  // halves away from zero
    // Tested before the cast, and in double, where the 32-bit limits are exact. As a float,
    // 2147483647 would become 2147483648 and let that value through.
    if (!std::isfinite(rounded) || rounded > std::numeric_limits<int32_t>::max() ||
        rounded < std::numeric_limits<int32_t>::min())
      throw KokoroAneError::predictionFailed(rawValue(KokoroAneStage::postAlbert),
                                             "duration " + foundation::formatFloat(durations[i]) + " at index " +
                                                 std::to_string(i) + " is not a frame count");
    // The floor gives each token at least one frame: 0.4 rounds to 0 and becomes 1, -3 also
    // becomes 1, and 2.5 becomes 3.
    frames.push_back(std::max<int32_t>(1, int32_t(rounded)));
  }
  return frames;
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(const std::vector<int32_t>& inputIds,
                                                          const std::vector<float>& styleS,
                                                          const std::vector<float>& styleTimbre, float speed,
                                                          const KokoroAneModelStore& store, std::stop_token stop) {
  // Both halves are checked before the store is touched, so a bad voice row is reported even when
  // no model is loaded.
  requireStyleWidth(styleS, "style_s");
  requireStyleWidth(styleTimbre, "style_timbre");
  checkCancellation(stop);
  KokoroAneSynthesisResult result;
  const int64_t T = int64_t(inputIds.size());
  const int64_t width = int64_t(kStyleWidth);
  // Filled in the order of Run's fields. The mask is all ones because the ids carry no padding:
  // {0, 3, 0} gives ids and mask of shape {1, 3}, the mask being {1, 1, 1}.
  const Run run{store,
                stop,
                result.timings,
                TtsArrays::int32Array({1, T}, inputIds),
                TtsArrays::int32Array({1, T}, std::vector<int32_t>(size_t(T), 1)),
                TtsArrays::float16Array({1, width}, styleS),
                TtsArrays::float32Array({1, width}, styleTimbre),
                TtsArrays::float16Array({1, width}, styleTimbre),
                TtsArrays::float16Array({1}, std::vector<float>{speed})};
  const Text text = encodeText(run);
  const Aligned aligned = align(run, text);
  const Source source = prosodyAndSource(run, aligned.en);
  result.samples = waveform(run, aligned.asr, source);
  result.encoderTokens = int(T);
  // encodeText has already held the sum to the cap, so narrowing it to int loses nothing.
  result.acousticFrames = int(text.frames);
  return result;
}

}  // namespace aurelo
