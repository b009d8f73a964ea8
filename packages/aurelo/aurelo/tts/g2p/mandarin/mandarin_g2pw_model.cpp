#include "aurelo/tts/g2p/mandarin/mandarin_g2pw_model.h"

#include <cstring>
#include <limits>
#include <utility>

#include "coreml/ml_feature.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {
namespace {

using InferenceError = MandarinG2pwModel::InferenceError;

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

std::shared_ptr<coreml::MLMultiArray> makeInt32Array(const std::vector<int32_t>& values, std::vector<int64_t> shape) {
  int64_t product = 1;
  for (int64_t dimension : shape) product *= dimension;
  if (product != static_cast<int64_t>(values.size())) {
    throw InferenceError(InferenceError::Kind::shapeMismatch, "expected " + std::to_string(product) +
                                                                  " elements for shape " + shapeText(shape) + ", got " +
                                                                  std::to_string(values.size()));
  }
  auto array = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::int32);
  if (array->isContiguous()) {
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(int32_t));
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
  }
  return array;
}

std::vector<float> flatten(const coreml::MLMultiArray& array) {
  std::vector<float> out(static_cast<std::size_t>(array.count()));
  if (array.dataType() == coreml::MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(float));
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(array[static_cast<int64_t>(i)]);
  return out;
}

}  // namespace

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
  for (const long position : targets) {
    if (position < 0) continue;
    const auto p = static_cast<std::size_t>(position);
    if (p >= chars.size() || p >= encoded.tokenPositionForChar.size()) continue;
    const std::vector<std::size_t>* candidates = catalog_.candidates(chars[p]);
    if (!candidates || candidates->empty()) continue;
    const std::vector<float> logits = runOne(encoded, encoded.tokenPositionForChar[p]);
    std::size_t best = candidates->front();
    float bestScore = -std::numeric_limits<float>::infinity();
    for (const std::size_t candidate : *candidates) {
      if (candidate < logits.size() && logits[candidate] > bestScore) {
        best = candidate;
        bestScore = logits[candidate];
      }
    }
    if (best < catalog_.labels().size()) result[position] = catalog_.labels()[best];
  }
  return result;
}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded,
                                             std::size_t targetPosition) const {
  const int64_t n = static_cast<int64_t>(encoded.inputIds.size());
  using coreml::MLFeatureValue;
  const coreml::MLDictionaryFeatureProvider input({
      {"input_ids", MLFeatureValue::featureValue(makeInt32Array(encoded.inputIds, {1, n}))},
      {"attention_mask", MLFeatureValue::featureValue(makeInt32Array(encoded.attentionMask, {1, n}))},
      {"token_type_ids", MLFeatureValue::featureValue(makeInt32Array(encoded.tokenTypeIds, {1, n}))},
      {"target_position",
       MLFeatureValue::featureValue(makeInt32Array({static_cast<int32_t>(targetPosition)}, {1}))},
  });
  const auto output = model_->prediction(input);
  const auto value = output ? output->featureValue("logits") : std::nullopt;
  const auto logits = value ? value->multiArrayValue() : nullptr;
  if (!logits) throw InferenceError(InferenceError::Kind::missingOutput, "logits");
  return flatten(*logits);
}

}  // namespace aurelo
