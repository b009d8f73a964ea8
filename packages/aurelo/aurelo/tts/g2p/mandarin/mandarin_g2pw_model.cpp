/*
 * Answers each polyphone position with the catalogue label whose logit is highest among that
 * character's candidates. disambiguate() encodes the sentence once, and runOne() adds the target's
 * token position and runs the model for each usable target. Scores come back as a flat float
 * vector indexed by label. An exception from any run leaves disambiguate() at once, so answers
 * already gathered are lost with it.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_g2pw_model.h"

#include <cstring>
#include <limits>
#include <utility>

#include "coreml/ml_feature.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {
namespace {

using InferenceError = MandarinG2pwModel::InferenceError;

// An int32 array of `values` in `shape`, which holds as many.
std::shared_ptr<coreml::MLMultiArray> int32Array(const std::vector<int32_t>& values, std::vector<int64_t> shape) {
  auto array = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::int32);
  // The copy length comes from `values`, so the product of `shape` must equal values.size().
  std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(int32_t));
  return array;
}

std::vector<float> flatten(const coreml::MLMultiArray& array) {
  std::vector<float> out(static_cast<std::size_t>(array.count()));
  // A block copy is valid only for densely packed float32; other element types or strided layouts
  // are converted element by element below.
  if (array.dataType() == coreml::MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(float));
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(array[static_cast<int64_t>(i)]);
  return out;
}

}  // namespace

// `text_` holds the output's name for missingOutput and the details of the mismatch otherwise.
std::string MandarinG2pwModel::InferenceError::description() const {
  if (kind_ == Kind::missingOutput) return "g2pW model output '" + text_ + "' is missing";
  return "g2pW shape mismatch: " + text_;
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::size_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<long, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                            const std::vector<long>& targets) const {
  std::map<long, std::string> result;
  if (targets.empty()) return result;
  const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
  using coreml::MLFeatureValue;
  const std::vector<int64_t> row{1, static_cast<int64_t>(encoded.inputIds.size())};
  // Built once, because only "target_position" differs between the runs.
  const std::map<std::string, MLFeatureValue> sentence{
      {"input_ids", MLFeatureValue::featureValue(int32Array(encoded.inputIds, row))},
      {"attention_mask", MLFeatureValue::featureValue(int32Array(encoded.attentionMask, row))},
      {"token_type_ids", MLFeatureValue::featureValue(int32Array(encoded.tokenTypeIds, row))}};
  for (const long position : targets) {
    // Tested before the cast, since size_t cannot hold a negative position.
    if (position < 0) continue;
    const auto p = static_cast<std::size_t>(position);
    // The second test drops characters that the encoder cut off, which have no token to classify.
    if (p >= chars.size() || p >= encoded.tokenPositionForChar.size()) continue;
    const std::vector<std::size_t>* candidates = catalog_.candidates(chars[p]);
    // Skipping here also saves a model run.
    if (!candidates || candidates->empty()) continue;
    const std::vector<float> logits = runOne(sentence, encoded.tokenPositionForChar[p]);
    std::size_t best = candidates->front();
    float bestScore = -std::numeric_limits<float>::infinity();
    for (const std::size_t candidate : *candidates) {
      // The strict comparison keeps the earlier of equal scores: with candidates 4 and 7 both at
      // 1.5, 4 stays. NaN never compares greater, and indices beyond the logits are passed over.
      // If no candidate qualifies, the first one stands.
      if (candidate < logits.size() && logits[candidate] > bestScore) {
        best = candidate;
        bestScore = logits[candidate];
      }
    }
    if (best < catalog_.labels().size()) result[position] = catalog_.labels()[best];
  }
  return result;
}

std::vector<float> MandarinG2pwModel::runOne(const std::map<std::string, coreml::MLFeatureValue>& sentence,
                                             std::size_t targetPosition) const {
  // Works on a copy of the map, so the shared sentence inputs stay unchanged for the next target.
  auto inputs = sentence;
  inputs.emplace("target_position", coreml::MLFeatureValue::featureValue(
                                        int32Array({static_cast<int32_t>(targetPosition)}, {1})));
  const coreml::MLDictionaryFeatureProvider input(std::move(inputs));
  const auto output = model_->prediction(input);
  const auto value = output ? output->featureValue("logits") : std::nullopt;
  const auto logits = value ? value->multiArrayValue() : nullptr;
  // No result, no "logits" entry and an entry that is not an array all end in this one error.
  if (!logits) throw InferenceError(InferenceError::Kind::missingOutput, "logits");
  return flatten(*logits);
}

}  // namespace aurelo
