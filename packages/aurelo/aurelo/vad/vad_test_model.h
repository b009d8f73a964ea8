#pragma once
// Stand-ins for the Silero voice activity model in the detector's tests.
//
// ScriptedVadModel answers like the real model's interface: the speech
// probability is the chunk's first sample (audio_input[64]), so a chunk
// filled with p scores p; the new hidden state is the old one plus 1 (it
// counts the chunks of a stream); the new cell state echoes the first 128
// audio inputs (the 64 context samples, then the chunk's first 64). It
// remembers the last audio input it saw. Thread-safe.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coreml/ml_error.h"
#include "coreml/ml_feature.h"
#include "coreml/ml_model.h"

namespace aurelo::testing {

class ScriptedVadModel : public coreml::MLModelImplementation {
 public:
  struct Options {
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
    bool omitProbability = false;
    std::optional<std::string> failure;  // thrown by every prediction
  };

  ScriptedVadModel() : ScriptedVadModel(Options{}) {}
  explicit ScriptedVadModel(Options options) : options_(std::move(options)) {
    for (const char* name : {"audio_input", "hidden_state", "cell_state"}) {
      description_.inputNames.push_back(name);
      description_.inputDescriptionsByName[name] = {.name = name};
    }
    for (const std::string& name : {options_.probabilityName, options_.hiddenName, options_.cellName}) {
      description_.outputNames.push_back(name);
      description_.outputDescriptionsByName[name] = {.name = name};
    }
  }

  const coreml::MLModelDescription& description() const override { return description_; }

  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input,
                                                     const coreml::MLPredictionOptions&) const override {
    if (options_.failure) throw coreml::MLModelError(coreml::MLModelErrorCode::generic, *options_.failure);
    const auto audio = input.featureValue("audio_input")->multiArrayValue();
    const auto hidden = input.featureValue("hidden_state")->multiArrayValue();
    {
      std::lock_guard lock(mutex_);
      lastAudio_.assign(static_cast<const float*>(audio->dataPointer()),
                        static_cast<const float*>(audio->dataPointer()) + audio->count());
    }
    auto probability = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 1},
                                                              coreml::MLMultiArrayDataType::float32);
    probability->setValue(0, (*audio)[64]);
    auto newHidden = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 128},
                                                            coreml::MLMultiArrayDataType::float32);
    auto newCell = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 128},
                                                          coreml::MLMultiArrayDataType::float32);
    for (int64_t k = 0; k < 128; ++k) {
      newHidden->setValue(k, (*hidden)[k] + 1);
      newCell->setValue(k, (*audio)[k]);
    }
    std::map<std::string, coreml::MLFeatureValue> outputs{
        {options_.hiddenName, coreml::MLFeatureValue::featureValue(newHidden)},
        {options_.cellName, coreml::MLFeatureValue::featureValue(newCell)},
    };
    if (!options_.omitProbability)
      outputs[options_.probabilityName] = coreml::MLFeatureValue::featureValue(probability);
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(outputs));
  }

  std::vector<float> lastAudio() const {
    std::lock_guard lock(mutex_);
    return lastAudio_;
  }

  static std::shared_ptr<coreml::MLModel> model(std::shared_ptr<const ScriptedVadModel> implementation) {
    return std::make_shared<coreml::MLModel>("silero-vad-unified-256ms-v6.2.1", coreml::MLModelConfiguration{},
                                             std::move(implementation));
  }

 private:
  Options options_;
  coreml::MLModelDescription description_;
  mutable std::mutex mutex_;
  mutable std::vector<float> lastAudio_;
};

// 4096-sample chunks each filled with one probability, one after another.
inline std::vector<float> scriptedAudio(const std::vector<float>& probabilities, size_t chunkSize = 4096) {
  std::vector<float> samples;
  for (float p : probabilities) samples.insert(samples.end(), chunkSize, p);
  return samples;
}

}  // namespace aurelo::testing
