/*
 * Wraps a number, string or shared array in one variant, serves such values by name from a map,
 * and serves providers by index from a vector. Reading a value as the wrong kind gives zero, an
 * empty string or a null array, while a missing name gives an absent value and a bad batch index
 * throws.
 */
#include "coreml/ml_feature.h"

#include <utility>

#include "coreml/ml_error.h"

namespace coreml {

MLFeatureValue MLFeatureValue::featureValue(std::shared_ptr<MLMultiArray> multiArray) {
  MLFeatureValue v;
  // A null array leaves the variant empty, so type() reports invalid instead of a multi-array with
  // nothing behind it.
  if (multiArray) v.value_ = std::move(multiArray);
  return v;
}
MLFeatureValue MLFeatureValue::featureValue(int64_t value) {
  MLFeatureValue v;
  v.value_ = value;
  return v;
}
MLFeatureValue MLFeatureValue::featureValue(double value) {
  MLFeatureValue v;
  v.value_ = value;
  return v;
}
MLFeatureValue MLFeatureValue::featureValue(std::string value) {
  MLFeatureValue v;
  v.value_ = std::move(value);
  return v;
}

MLFeatureType MLFeatureValue::type() const noexcept {
  // The cases follow the order of the variant's alternatives, not the enum's numbers: an array
  // sits at index 4 but its type is 5. Reordering the variant means changing these cases.
  switch (value_.index()) {
    case 1: return MLFeatureType::int64;
    case 2: return MLFeatureType::double_;
    case 3: return MLFeatureType::string;
    case 4: return MLFeatureType::multiArray;
    default: return MLFeatureType::invalid;
  }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const noexcept {
  // Static because the method returns a reference, which must outlive the call.
  static const std::shared_ptr<MLMultiArray> none;
  auto* p = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
  return p ? *p : none;
}
int64_t MLFeatureValue::int64Value() const noexcept {
  if (auto* p = std::get_if<int64_t>(&value_)) return *p;
  // The cast drops the fraction: 2.9 reads as 2 and -2.9 as -2.
  if (auto* p = std::get_if<double>(&value_)) return int64_t(*p);
  return 0;
}
double MLFeatureValue::doubleValue() const noexcept {
  if (auto* p = std::get_if<double>(&value_)) return *p;
  if (auto* p = std::get_if<int64_t>(&value_)) return double(*p);
  return 0;
}
const std::string& MLFeatureValue::stringValue() const noexcept {
  static const std::string none;
  auto* p = std::get_if<std::string>(&value_);
  return p ? *p : none;
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& featureName) const {
  auto it = dictionary_.find(featureName);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> array)
    : array_(std::move(array)) {}

std::shared_ptr<const MLFeatureProvider> MLArrayBatchProvider::features(int64_t index) const {
  // Checked while still signed: with three providers 0 to 2 pass, and -1 throws before the cast
  // below could turn it into a huge index.
  if (index < 0 || index >= count())
    throw MLModelError(MLModelErrorCode::generic, "batch index " + std::to_string(index) + " out of range");
  return array_[size_t(index)];
}

}  // namespace coreml
