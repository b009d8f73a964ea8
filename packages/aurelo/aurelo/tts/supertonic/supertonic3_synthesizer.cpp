/*
 * Carries one chunk of text through four Core ML predictions, handing tensors from stage to stage.
 * The ids and text mask are built once and shared by the stages that read text. The predicted
 * duration has to come before the noise is drawn, because it sets the latent's length, and it is
 * used again at the end to cut the waveform. In between, the estimator runs in a loop in which one
 * step's output is the next step's input. The helpers turn tensor and prediction failures into
 * Supertonic3Error values that name the stage or tensor.
 */
#include "aurelo/tts/supertonic/supertonic3_synthesizer.h"

#include <algorithm>
#include <limits>
#include <map>

#include "aurelo/download/download_error.h"
#include "aurelo/shared/shape_text.h"
#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_multi_array.h"

namespace aurelo {
namespace {

using Array = Supertonic3MultiArray::Array;
using Model = Supertonic3ModelStore::Model;
using Inputs = std::map<std::string, coreml::MLFeatureValue>;

coreml::MLFeatureValue value(Array array) { return coreml::MLFeatureValue::featureValue(std::move(array)); }

// The chain's own makers: a tensor its values do not fill is a "tensor" fault.
Array floats(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  try {
    return Supertonic3MultiArray::makeFloat32(values, shape);
  } catch (const std::exception& error) {
    throw Supertonic3Error::invalidTensorShape(
        "tensor", shapeText(shape), "len=" + std::to_string(values.size()) + " (" + describe(error) + ")");
  }
}

Array ints(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
  try {
    return Supertonic3MultiArray::makeInt32(values, shape);
  } catch (const std::exception& error) {
    throw Supertonic3Error::invalidTensorShape(
        "tensor", shapeText(shape), "len=" + std::to_string(values.size()) + " (" + describe(error) + ")");
  }
}

// [1] followed by the dims without their first.
std::vector<int64_t> batchOne(const std::vector<int64_t>& dims) {
  // The first dimension is replaced by 1 whatever it was: {3, 8, 16} gives {1, 8, 16}. Empty dims
  // give {1}.
  std::vector<int64_t> shape{1};
  if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
  return shape;
}

// Runs one model and returns the output named `output`. An exception from the prediction is
// rethrown under the stage's name, so a caller can tell which of the four models failed.
Array predict(const std::string& stage, const Model& model, Inputs inputs, const std::string& output) {
  std::shared_ptr<coreml::MLFeatureProvider> out;
  try {
    out = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
  } catch (const std::exception& error) {
    throw Supertonic3Error::inferenceFailed(stage, describe(error));
  }
  // A null provider is treated like an absent output, so both end in the same "missing" error
  // below.
  std::optional<coreml::MLFeatureValue> v = out ? out->featureValue(output) : std::nullopt;
  if (!v || !v->multiArrayValue()) throw Supertonic3Error::inferenceFailed(stage, "missing '" + output + "' output");
  return v->multiArrayValue();
}

// Gives the estimator's output the shape its next input needs. The element count must already
// match, as only the dimensions may change.
Array reshape(const Array& array, const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  if (count != array->count())
    throw Supertonic3Error::invalidTensorShape("vector_estimator", shapeText(shape),
                                               "count=" + std::to_string(array->count()));
  // An array that already has the right shape, type and layout is returned as it is, which spares
  // a copy on each denoising step. Otherwise the values are copied into a new float32 array.
  if (array->shape() == shape && array->dataType() == coreml::MLMultiArrayDataType::float32 &&
      array->isContiguous())
    return array;
  return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

// Row c of `rows` (each `from` long) resized to `to`: padded with zeros or cut.
std::vector<float> resizeRows(const std::vector<float>& rows, int channels, int from, int to) {
  // The values lie row after row, so changing the length moves the start of each later row. Two
  // channels going from 3 to 4 turn 1 2 3 4 5 6 into 1 2 3 0 4 5 6 0; appending zeros at the end
  // would shift the second channel.
  std::vector<float> out(size_t(channels) * size_t(to), 0.0f);
  const int kept = std::min(from, to);
  for (int c = 0; c < channels; ++c)
    std::copy_n(rows.begin() + std::ptrdiff_t(size_t(c) * size_t(from)), kept,
                out.begin() + std::ptrdiff_t(size_t(c) * size_t(to)));
  return out;
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::RandomSource rng)
    : store_(std::move(store)), processor_(std::move(processor)), rng_(std::move(rng)) {}

// The steps depend on one another: duration, then noise of that length, then denoising, then the
// vocoder. A totalSteps of 0 is accepted; the loop is skipped and the sampled noise goes to the
// vocoder unchanged.
Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed) const {
  if (totalSteps < 0)
    throw Supertonic3Error::inferenceFailed("vector_estimator", "negative step count " + std::to_string(totalSteps));
  constexpr int64_t T = Supertonic3Constants::textTFixed;
  const auto encoded = processor_.encode({text}, {language});
  std::vector<int32_t> idValues;
  // The processor yields 64-bit ids while the tensor holds 32-bit ones. Clamping keeps an
  // out-of-range id at the nearest limit instead of letting the cast wrap it to an unrelated id.
  for (int64_t id : encoded.ids[0])
    idValues.push_back(int32_t(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max())));
  const Array textIds = ints(idValues, {1, T});
  const Array textMask = floats(encoded.mask[0][0], {1, 1, T});
  const Array styleTtl = floats(style.ttlValues, batchOne(style.ttlDims));
  const Array styleDp = floats(style.dpValues, batchOne(style.dpDims));

  const Array durationOut =
      predict("duration_predictor", store_->durationPredictor(),
              {{"text_ids", value(textIds)}, {"text_mask", value(textMask)}, {"style_dp", value(styleDp)}},
              "duration");
  std::vector<float> durations = Supertonic3MultiArray::extractFloats(*durationOut);
  // Speed divides the duration: 3.0 s at speed 1.5 becomes 2.0 s. The inner floor prevents
  // division by zero or a negative speed, and the outer one keeps a very short prediction at 0.05
  // s or more.
  for (float& d : durations) d = std::max(d / std::max(speed, 0.05f), 0.05f);

  const Array textEmb =
      predict("text_encoder", store_->textEncoder(),
              {{"text_ids", value(textIds)}, {"text_mask", value(textMask)}, {"style_ttl", value(styleTtl)}},
              "text_emb");

  const Supertonic3Config config = store_->config();
  auto latent = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate,
                                                            config.ae.baseChunkSize, config.ttl.chunkCompressFactor,
                                                            config.ttl.latentDim, rng_);
  const int C = latent.channels, L = latent.length;
  // The store picks the estimator for this latent length and returns the length P that goes with
  // it. From here to the crop after the loop, tensors use P rather than L.
  const auto [estimator, P] = store_->vectorEstimator(L);
  if (P > L) {
    latent.noisyLatent = resizeRows(latent.noisyLatent, C, L, P);
    // The mask is a single row, so appending zeros is enough here. They mark the padded frames as
    // not belonging to the audio.
    latent.latentMask.resize(size_t(P), 0.0f);
  }
  const std::vector<int64_t> paddedShape{1, C, P};
  Array current = floats(latent.noisyLatent, paddedShape);
  const Array latentMask = floats(latent.latentMask, {1, 1, P});
  const Array totalStep = floats({float(totalSteps)}, {1});
  // current_step counts from 0, so with 5 steps the model sees 0 to 4 beside a total_step of 5.
  // The embedding, style and masks stay the same throughout.
  for (int step = 0; step < totalSteps; ++step) {
    const Array denoised = predict("vector_estimator", estimator,
                                   {{"noisy_latent", value(current)},
                                    {"text_emb", value(textEmb)},
                                    {"style_ttl", value(styleTtl)},
                                    {"latent_mask", value(latentMask)},
                                    {"text_mask", value(textMask)},
                                    {"current_step", value(floats({float(step)}, {1}))},
                                    {"total_step", value(totalStep)}},
                                   "denoised_latent");
    current = reshape(denoised, paddedShape);
  }
  // The padding is cut off before the vocoder runs, so that it gets just the L frames drawn for
  // the predicted duration.
  if (P > L)
    current = floats(resizeRows(Supertonic3MultiArray::extractFloats(*current), C, P, L), {1, C, L});

  const Array wavOut = predict("vocoder", store_->vocoder(), {{"latent", value(current)}}, "wav");
  std::vector<float> wav = Supertonic3MultiArray::extractFloats(*wavOut);
  const float d0 = durations.empty() ? 0.0f : durations.front();
  const int n = Supertonic3LatentSampler::sampleCount(d0, config.ae.sampleRate, "vocoder");
  // The waveform is only ever shortened, never padded. Raising n to at least 0 matters because a
  // negative int cast to size_t would become a huge count. When the count is 0, the samples keep
  // their full length.
  const size_t kept = std::min(wav.size(), size_t(std::max(n, 0)));
  if (kept >= 1) wav.resize(kept);
  return {std::move(wav), d0};
}

}  // namespace aurelo
