/*
 * Lets a test stand in for a loaded model: ScriptedModel supplies the description and the answers,
 * scriptedModel wraps it in the MLModel type that the code under test takes, and filled makes
 * constant tensors for inputs or answers.
 */
#pragma once
// Test helpers of the PocketTTS model pieces: a model that has only a
// description (for discovery rules) or answers with fixed outputs, and
// small array helpers.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coreml/ml_model.h"

namespace aurelo::testing {

using Features = std::vector<std::pair<std::string, std::vector<int64_t>>>;

class ScriptedModel : public coreml::MLModelImplementation {
 public:
  using Answer = std::function<std::shared_ptr<coreml::MLFeatureProvider>(const coreml::MLFeatureProvider&)>;

  // Without an answer the model can be described but not run, which suits tests that should never
  // reach a prediction.
  ScriptedModel(const Features& inputs, const Features& outputs, Answer answer = nullptr) : answer_(std::move(answer)) {
    // Each feature goes into the lookup map and the ordered name list, so the list keeps the order
    // given by the test. A repeated name would overwrite its map entry but appear twice in the
    // list.
    auto add = [](auto& byName, auto& names, const Features& features) {
      for (const auto& [name, shape] : features) {
        coreml::MLFeatureDescription d;
        d.name = name;
        d.multiArrayConstraint = coreml::MLMultiArrayConstraint{shape, coreml::MLMultiArrayDataType::float32, {}};
        byName[name] = d;
        names.push_back(name);
      }
    };
    add(description_.inputDescriptionsByName, description_.inputNames, inputs);
    add(description_.outputDescriptionsByName, description_.outputNames, outputs);
  }

  const coreml::MLModelDescription& description() const override { return description_; }
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input,
                                                     const coreml::MLPredictionOptions&) const override {
    // Counted before the check below, so a refused call is counted too. The counter is mutable
    // because predict is const.
    ++calls;
    if (!answer_) throw std::runtime_error("scripted model called");
    return answer_(input);
  }

  mutable int calls = 0;

 private:
  coreml::MLModelDescription description_;
  Answer answer_;
};

// The caller can keep its own pointer to the implementation and read calls from it after the model
// has run.
inline std::shared_ptr<coreml::MLModel> scriptedModel(std::shared_ptr<ScriptedModel> implementation) {
  return std::make_shared<coreml::MLModel>("scripted", coreml::MLModelConfiguration{}, implementation);
}

inline std::shared_ptr<coreml::MLMultiArray> filled(std::vector<int64_t> shape, float value,
                                                    coreml::MLMultiArrayDataType type =
                                                        coreml::MLMultiArrayDataType::float32) {
  auto a = std::make_shared<coreml::MLMultiArray>(std::move(shape), type);
  // Writes by flat index, so one loop serves a shape of any rank.
  for (int64_t k = 0; k < a->count(); ++k) a->setValue(k, value);
  return a;
}

}  // namespace aurelo::testing
