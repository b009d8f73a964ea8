/*
 * Serves model inputs by name from a map that is fixed at construction. Both provider classes
 * share the same two lookup helpers and differ in how they are built. Chaining takes one output of
 * a finished prediction and offers it under the input name that the next model expects, and
 * batching pairs two lists of arrays by position.
 */
#include "aurelo/shared/zero_copy_feature_provider.h"

#include <algorithm>

namespace aurelo {

using coreml::MLFeatureValue;

namespace {

std::set<std::string> namesOf(const std::map<std::string, MLFeatureValue>& features) {
  std::set<std::string> names;
  for (const auto& [name, value] : features) names.insert(name);
  return names;
}

// Returns a copy of the feature value, or nothing for an unknown name; the map itself is not
// changed.
std::optional<MLFeatureValue> lookup(const std::map<std::string, MLFeatureValue>& features, const std::string& name) {
  auto it = features.find(name);
  if (it == features.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Inside the parentheses `features` is the parameter, outside it is the member. The member is
// const, so entries cannot be added or replaced later.
ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(std::map<std::string, MLFeatureValue> features) : features(std::move(features)) {}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return namesOf(features); }

std::optional<MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& featureName) const {
  return lookup(features, featureName);
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& from,
                                                                        const std::string& outputName, const std::string& to) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  // The map gets its own feature value object, so the new provider holds no reference to `from`.
  return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, MLFeatureValue>{{to, *value}});
}

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(std::map<std::string, MLFeatureValue> features)
    : features(std::move(features)) {}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return namesOf(features); }

std::optional<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& featureName) const {
  return lookup(features, featureName);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  // Assignment makes the chained output win a name clash; insert or emplace would keep the
  // caller's entry.
  additionalFeatures[to] = *value;
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
  // With three waveforms and two masks this gives two providers, and the third waveform is left
  // out without an error.
  size_t n = std::min(waveforms.size(), masks.size());
  for (size_t k = 0; k < n; ++k)
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"waveform", MLFeatureValue::featureValue(waveforms[k])}, {"mask", MLFeatureValue::featureValue(masks[k])}}));
  return providers;
}

}  // namespace aurelo
