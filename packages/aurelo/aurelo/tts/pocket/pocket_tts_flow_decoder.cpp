/*
 * Draws Gaussian noise from the seeded generator, runs the fused flow decoder on it together with
 * the flattened transformer output, and reads back the latent. The generator is the one state
 * carried from call to call, so the order and number of draws decide every later latent.
 */
#include "aurelo/tts/pocket/pocket_tts_flow_decoder.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_mimi_decoder.h"
#include "aurelo/tts/shared/tts_arrays.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int kLatent = PocketTtsConstants::latentDim;
constexpr int kTransformer = PocketTtsConstants::transformerDim;

}  // namespace

std::vector<float> PocketTtsFlowDecoder::flowNoise(SeededRNG& rng, float temperature) {
  // Temperature acts as a variance: 4 doubles the noise, 0 makes it all zero while the draws still
  // happen.
  const float scale = std::sqrt(temperature);
  const float smallest = std::numeric_limits<float>::denorm_min();
  // One step below the float nearest to 2 pi; a usual constant could change the last bits of the
  // noise for a given seed.
  const float twoPi = std::bit_cast<float>(std::uint32_t(0x40C90FDA));
  std::vector<float> values(kLatent);
  for (int i = 0; i < kLatent; ++i) {
    // Separate statements fix the order of the two draws, which would be open inside one
    // expression.
    const float u1 = rng.nextUnitFloat();
    const float u2 = rng.nextUnitFloat();
    // Keeps the logarithm finite when u1 is 0: ln(2^-149) is about -103.3, which gives a factor of
    // about 14.4. For ordinary u1 the addition rounds away.
    const float a = u1 + smallest;
    const float z = std::sqrt(-2.0f * std::log(a)) * std::cos(twoPi * u2);
    values[size_t(i)] = scale * z;
  }
  return values;
}

MLMultiArray PocketTtsFlowDecoder::reshapeToFlat(const MLMultiArray& source, int dim) {
  const auto values = PocketTtsMimiDecoder::readFloatArray(source, dim);
  MLMultiArray flat({1, dim}, MLMultiArrayDataType::float32);
  std::memcpy(flat.dataPointer(), values.data(), values.size() * sizeof(float));
  return flat;
}

std::vector<float> PocketTtsFlowDecoder::flowDecode(const MLMultiArray& transformerOut, float temperature,
                                                    const coreml::MLModel& model, SeededRNG& rng) {
  // Drawn before the prediction, so the generator has advanced even if the model then fails.
  const auto latentInit = flowNoise(rng, temperature);
  std::map<std::string, MLFeatureValue> inputs;
  inputs["transformer_out"] = MLFeatureValue::featureValue(std::make_shared<MLMultiArray>(reshapeToFlat(transformerOut, kTransformer)));
  inputs["latent_init"] = MLFeatureValue::featureValue(TtsArrays::float32Array({1, kLatent}, latentInit));
  auto output = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
  const auto names = output->featureNames();
  std::string name;
  // An output under another name is accepted too; a model that answers with no outputs ends in the
  // throw below.
  if (names.count("latent_final")) {
    name = "latent_final";
  } else if (!names.empty()) {
    name = *names.begin();
  }
  auto value = output->featureValue(name);
  if (!value || !value->multiArrayValue())
    throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
  return PocketTtsMimiDecoder::readFloatArray(*value->multiArrayValue(), kLatent);
}

}  // namespace aurelo
