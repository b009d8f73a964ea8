#pragma once
// Model-input providers that hand existing arrays to a model without copying:
// a feature value holds the caller's array, so later changes to it are seen
// by the model. Immutable after creation; safe to share.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coreml/ml_feature.h"

namespace aurelo {

class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);
  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

  // A provider holding only `from`'s `outputName` feature, renamed `to`; null
  // when `from` has no such feature.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& from, const std::string& outputName,
                                                        const std::string& to);

  const std::map<std::string, coreml::MLFeatureValue> features;
};

class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);
  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

  // `additionalFeatures` plus `from`'s `outputName` feature under `to`
  // (replacing an additional feature of that name); null when absent.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
      std::map<std::string, coreml::MLFeatureValue> additionalFeatures = {});
  // One {"waveform", "mask"} provider per pair, up to the shorter list.
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

  const std::map<std::string, coreml::MLFeatureValue> features;
};

}  // namespace aurelo
