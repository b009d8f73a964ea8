#pragma once
// Feature values and the providers that hand them to a model.
//
// A feature value holding an array holds it by reference: the provider and
// the caller share one MLMultiArray, so later changes to it are seen by the
// model. Providers are immutable after creation and safe to share.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "coreml/ml_multi_array.h"

namespace coreml {

enum class MLFeatureType { invalid = 0, int64 = 1, double_ = 2, string = 3, multiArray = 5, state = 8 };

class MLFeatureValue {
 public:
  MLFeatureValue() = default;
  static MLFeatureValue featureValue(std::shared_ptr<MLMultiArray> multiArray);
  static MLFeatureValue featureValue(int64_t value);
  static MLFeatureValue featureValue(double value);
  static MLFeatureValue featureValue(std::string value);

  MLFeatureType type() const noexcept;
  // The array held, or null when the value is not a multi-array.
  const std::shared_ptr<MLMultiArray>& multiArrayValue() const noexcept;
  int64_t int64Value() const noexcept;
  double doubleValue() const noexcept;
  const std::string& stringValue() const noexcept;

 private:
  std::variant<std::monostate, int64_t, double, std::string, std::shared_ptr<MLMultiArray>> value_;
};

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value under the name, or absent.
  virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);
  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;
  const std::map<std::string, MLFeatureValue>& dictionary() const noexcept { return dictionary_; }

 private:
  std::map<std::string, MLFeatureValue> dictionary_;
};

class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;
  virtual int64_t count() const = 0;
  virtual std::shared_ptr<const MLFeatureProvider> features(int64_t index) const = 0;
};

class MLArrayBatchProvider : public MLBatchProvider {
 public:
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> array);
  int64_t count() const override { return int64_t(array_.size()); }
  // Throws MLModelError for an index out of range.
  std::shared_ptr<const MLFeatureProvider> features(int64_t index) const override;
  const std::vector<std::shared_ptr<const MLFeatureProvider>>& array() const noexcept { return array_; }

 private:
  std::vector<std::shared_ptr<const MLFeatureProvider>> array_;
};

}  // namespace coreml
