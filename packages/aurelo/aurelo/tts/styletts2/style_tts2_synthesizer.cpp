/*
 * Turns token ids and a reference mel into audio by passing plain float vectors from model to
 * model. Each stage wraps its inputs as tensors, runs through predict, and has its outputs
 * unpacked again, with sizes checked where later arithmetic depends on them. Two token widths run
 * side by side: n, the real token count, and T, the padded width BERT and the sampler take. After
 * the durations are known the data moves from a token axis to a frame axis. A failing stage throws
 * with its name and ends the call.
 */
#include "aurelo/tts/styletts2/style_tts2_synthesizer.h"

#include <algorithm>
#include <map>
#include <string>

#include "aurelo/download/download_error.h"
#include "aurelo/shared/shape_text.h"
#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_glue_ops.h"
#include "aurelo/tts/styletts2/style_tts2_multi_array.h"
#include "aurelo/tts/styletts2/style_tts2_noise_source.h"

namespace aurelo {
namespace {

namespace C = StyleTTS2Constants;
using Array = StyleTTS2MultiArray::Array;
using Model = StyleTTS2ModelStore::Model;
using Inputs = std::map<std::string, coreml::MLFeatureValue>;
using Glue = StyleTTS2GlueOps;

coreml::MLFeatureValue value(Array array) { return coreml::MLFeatureValue::featureValue(std::move(array)); }

// The values must fill the shape exactly, or an invalidTensorShape error is thrown. A mel of 40 ×
// 3 values offered as 80 bands by 3 frames fails here with "expected 240 values, got 120".
Array floats(const std::vector<float>& values, std::vector<int64_t> shape) {
  return StyleTTS2MultiArray::makeFloat32(values, shape);
}

// Any exception from the model becomes inferenceFailed carrying the stage name, so the caller can
// tell which of the chained models broke.
std::shared_ptr<coreml::MLFeatureProvider> predict(const Model& model, Inputs inputs, const std::string& stage) {
  try {
    return model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
  } catch (const std::exception& error) {
    throw StyleTTS2Error::inferenceFailed(stage, describe(error));
  }
}

// Reads the first output the model declares, whatever its name; further outputs are ignored.
Array singleOutput(const Model& model, const coreml::MLFeatureProvider& out, const std::string& stage) {
  const auto& names = model->modelDescription().outputNames;
  std::optional<coreml::MLFeatureValue> v;
  if (!names.empty()) v = out.featureValue(names.front());
  if (!v || !v->multiArrayValue()) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  return v->multiArrayValue();
}

// The outputs in ascending order of their names, `count` of them.
std::vector<Array> orderedOutputs(const Model& model, const coreml::MLFeatureProvider& out, size_t count,
                                  const std::string& stage) {
  std::vector<std::string> names = model->modelDescription().outputNames;
  // Callers pick outputs by position, so sorting makes that position depend on the names alone and
  // not on the order in which the model declares them. Renaming a model's output can therefore
  // swap two arrays without an error here.
  std::sort(names.begin(), names.end());
  if (names.size() != count)
    throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(count) + " outputs, got " +
                                                     std::to_string(names.size()));
  std::vector<Array> arrays;
  for (const auto& name : names) {
    auto v = out.featureValue(name);
    if (!v || !v->multiArrayValue()) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
    arrays.push_back(v->multiArrayValue());
  }
  return arrays;
}

// count / divisor, which must divide evenly and leave at least one.
int perRow(size_t count, int divisor, const std::string& stage) {
  // The divisor is tested before the modulo, which would otherwise divide by zero. With 3 tokens,
  // 12 values give 4 per token, while 13 or 0 values throw.
  if (divisor <= 0 || count == 0 || count % size_t(divisor) != 0)
    throw StyleTTS2Error::invalidTensorShape(stage, "a multiple of " + std::to_string(divisor) + " values",
                                             std::to_string(count));
  return int(count / size_t(divisor));
}

void requireCount(const std::vector<float>& values, size_t expected, const std::string& stage) {
  if (values.size() != expected)
    throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(expected) + " values",
                                             std::to_string(values.size()));
}

// Gives the padded width T. Lengths up to the default share one width; longer ones take the bucket
// the store resolves, so 60 tokens run at 64 when the default is below 60. The result is never
// less than n, which the padding and cropping rely on.
int tokenAxis(int n) {
  if (n <= C::defaultBertTokens) return C::defaultBertTokens;
  const int bucket = StyleTTS2ModelStore::resolveBucket(n);
  if (bucket < n) throw StyleTTS2Error::textTooLong(n, bucket);
  return bucket;
}

// d_en cut from C × T to its first n positions per channel.
std::vector<float> cropChannels(const std::vector<float>& x, int channels, int t, int n) {
  std::vector<float> out;
  out.reserve(size_t(channels) * size_t(n));
  // Values lie channel after channel, so the padding sits at the end of each channel's run and not
  // at the end of the vector. With 2 channels, t = 4 and n = 3, positions 0 to 2 and 4 to 6 are
  // kept. `x` must hold channels × t values and n must not exceed t.
  for (int c = 0; c < channels; ++c)
    out.insert(out.end(), x.begin() + ptrdiff_t(c) * t, x.begin() + ptrdiff_t(c) * t + n);
  return out;
}

}  // namespace

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, uint64_t noiseSeed) {
  const int n = int(tokenIds.size());
  if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "at least 1 token", "0");
  // Settled before any model is fetched, so a text that is too long fails without inference.
  const int t = tokenAxis(n);
  const int64_t N = n, T = t;

  // 1. Text encoder.
  const Model textEncoder = store_.textEncoder();
  // This encoder gets exactly n positions and no padding, so its text mask is zero throughout.
  // BERT's attention mask below works the other way round, with 1 on real tokens.
  auto out = predict(textEncoder,
                     {{"tokens", value(StyleTTS2MultiArray::makeInt32(tokenIds, {1, N}))},
                      {"input_lengths", value(StyleTTS2MultiArray::makeInt32({n}, {1}))},
                      {"text_mask", value(floats(std::vector<float>(size_t(n), 0), {1, N}))}},
                     "text_encoder");
  const auto tEn = StyleTTS2MultiArray::extractFloats(*singleOutput(textEncoder, *out, "text_encoder"));
  // Features per token; also the channel count the decoder pre-stage receives as the height of
  // "asr".
  const int w = perRow(tEn.size(), n, "text_encoder");

  // 2. BERT over the padded token axis.
  std::vector<int32_t> padded(tokenIds), mask(size_t(t), 0);
  // Padding uses id 0, the index of the pad symbol in the text cleaner's table. For 60 tokens at T
  // = 64 the mask becomes 60 ones followed by 4 zeros.
  padded.resize(size_t(t), 0);
  std::fill(mask.begin(), mask.begin() + n, 1);
  // The store chooses the model from n while the inputs are T wide, so its choice must agree with
  // tokenAxis. The sampler below depends on the same agreement.
  const Model bert = store_.bertModel(n);
  out = predict(bert,
                {{"tokens", value(StyleTTS2MultiArray::makeInt32(padded, {1, T}))},
                 {"attention_mask", value(StyleTTS2MultiArray::makeInt32(mask, {1, T}))}},
                "bert");
  const auto bertOut = orderedOutputs(bert, *out, 2, "bert");
  const auto dEnShape = bertOut[1]->shape();
  // Batch item 0 is cropped out of the values, so there must be one.
  if (dEnShape.size() != 3 || dEnShape[0] < 1 || dEnShape[2] != T)
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]", shapeText(dEnShape));
  const int channels = int(dEnShape[1]);
  // The duration predictor works on the n real tokens, so the padded positions are dropped here.
  // The duration embedding stays at full width T, because the sampler takes it that way.
  const auto dEn = cropChannels(StyleTTS2MultiArray::extractFloats(*bertOut[1]), channels, t, n);
  const auto bertDur = StyleTTS2MultiArray::extractFloats(*bertOut[0]);
  const int cb = perRow(bertDur.size(), t, "bert.bert_dur");

  // 3. Reference encoder.
  const Model refEncoder = store_.refEncoder();
  // The mel's size is checked against referenceMelFrames only here, after the text encoder and
  // BERT have run.
  out = predict(refEncoder, {{"mel", value(floats(referenceMel, {1, 1, C::melNMels, referenceMelFrames}))}},
                "ref_encoder");
  const auto refS = StyleTTS2MultiArray::extractFloats(*singleOutput(refEncoder, *out, "ref_encoder"));
  requireCount(refS, C::styleDim, "ref_encoder");

  // 4. Diffusion sampler with seeded noise.
  StyleTTS2NoiseSource noise(noiseSeed);
  // Both draws come from one seeded sequence, so their order is part of what a seed means:
  // swapping them would change the audio of every seed. The second draw supplies four vectors of
  // styleDim values, laid out as the four rows of "noises_all".
  const auto noiseInit = noise.nextGaussianArray(C::styleDim);
  const auto noisesAll = noise.nextGaussianArray(4 * C::styleDim);
  const Model sampler = store_.samplerModel(n);
  out = predict(sampler,
                {{"noise_init", value(floats(noiseInit, {1, 1, C::styleDim}))},
                 {"noises_all", value(floats(noisesAll, {4, 1, 1, C::styleDim}))},
                 {"embedding", value(floats(bertDur, {1, T, cb}))},
                 {"features", value(floats(refS, {1, int64_t(refS.size())}))}},
                "fused_diffusion_sampler");
  const auto sPred =
      StyleTTS2MultiArray::extractFloats(*singleOutput(sampler, *out, "fused_diffusion_sampler"));
  requireCount(sPred, C::styleDim, "fused_diffusion_sampler");

  // 5. Style blend: the acoustic half drives the decoder, the prosodic half duration and F0.
  const auto style = Glue::blendStyle(sPred, refS, alpha, beta);
  // Taken from s128 but used for ref128 too, so both halves must have the same length.
  const int64_t styleLength = int64_t(style.s128.size());

  // 6. Durations and alignment.
  const Model durationPredictor = store_.durationPredictor();
  out = predict(durationPredictor,
                {{"d_en", value(floats(dEn, {1, channels, N}))},
                 {"s", value(floats(style.s128, {1, styleLength}))},
                 {"text_mask", value(floats(std::vector<float>(size_t(n), 0), {1, N}))}},
                "duration_predictor");
  const auto durationOut = orderedOutputs(durationPredictor, *out, 2, "duration_predictor");
  const auto d = StyleTTS2MultiArray::extractFloats(*durationOut[0]);
  const auto durations = Glue::roundDurations(*durationOut[1]);
  // The alignment needs one duration for each token; another count would no longer match the n
  // columns of the features multiplied with it.
  if (durations.size() != size_t(n))
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                             shapeText(durationOut[1]->shape()));
  // The matrix has a row per token and a column per frame. Three tokens lasting 2 frames each give
  // 6 frames, the first token covering the first two.
  const auto alignment = Glue::buildAlignmentMatrix(durations);
  const int frames = alignment.totalFrames;
  logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) + " frames");

  // 7. Frame-rate features, moved one frame later for the vocoder stages.
  const int h = perRow(d.size(), n, "duration_predictor.d");
  // `d` arrives as n rows of h values and is transposed to h × n, so that multiplying by the n ×
  // frames matrix gives h × frames. The text encoder's output is already w × n and goes in as it
  // is.
  auto en = Glue::matmulAligned(Glue::transposeLast2D(d, n, h), h, n, alignment.matrix, frames);
  auto asr = Glue::matmulAligned(tEn, w, n, alignment.matrix, frames);
  // Both feature sets move together; shifting only one would put the pitch curve and the decoder's
  // text features a frame apart.
  if (C::applyHifiganAsrShift) {
    en = Glue::hifiganShift(en, h, frames);
    asr = Glue::hifiganShift(asr, w, frames);
  }

  // 8. F0, noise and harmonic source.
  const Model f0Model = store_.fusedF0nHarSource();
  out = predict(f0Model, {{"en", value(floats(en, {1, h, frames}))}, {"s", value(floats(style.s128, {1, styleLength}))}},
                "fused_f0n_har_source");
  // Positions 0, 1 and 2 are taken as F0, noise curve and harmonic source, which holds only while
  // the model's output names sort in that order.
  const auto f0Out = orderedOutputs(f0Model, *out, 3, "fused_f0n_har_source");
  const auto f0 = StyleTTS2MultiArray::extractFloats(*f0Out[0]);
  const auto noiseCurve = StyleTTS2MultiArray::extractFloats(*f0Out[1]);
  const auto har = StyleTTS2MultiArray::extractFloats(*f0Out[2]);

  // 9. Decoder pre-stage and upsampling.
  const Model decoderPre = store_.decoderPre();
  out = predict(decoderPre,
                {{"asr", value(floats(asr, {1, w, frames}))},
                 {"f0_pred", value(floats(f0, {1, int64_t(f0.size())}))},
                 {"n_pred", value(floats(noiseCurve, {1, int64_t(noiseCurve.size())}))},
                 {"ref", value(floats(style.ref128, {1, styleLength}))}},
                "decoder_pre");
  const auto xPre = StyleTTS2MultiArray::extractFloats(*singleOutput(decoderPre, *out, "decoder_pre"));
  // The pre-stage doubles the frame rate over 512 channels: 6 frames must give 512 × 12 = 6144
  // values. The check precedes the reshaping for the upsampler.
  requireCount(xPre, size_t(512) * size_t(2 * frames), "decoder_pre");
  const Model decoderUpsample = store_.decoderUpsample();
  out = predict(decoderUpsample,
                {{"x_pre", value(floats(xPre, {1, 512, 2 * int64_t(frames)}))},
                 {"ref", value(floats(style.ref128, {1, styleLength}))},
                 {"har_source", value(floats(har, {1, 1, int64_t(har.size())}))}},
                "decoder_upsample");
  auto waveform = StyleTTS2MultiArray::extractFloats(*singleOutput(decoderUpsample, *out, "decoder_upsample"));

  // 10. The vocoder's last samples are edge noise.
  waveform.resize(waveform.size() > size_t(C::tailTrimSamples) ? waveform.size() - size_t(C::tailTrimSamples) : 0);
  return waveform;
}

}  // namespace aurelo
