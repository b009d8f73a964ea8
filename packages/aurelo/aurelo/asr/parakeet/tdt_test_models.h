/*
 * Replaces the two networks of a decoding loop with scripted arithmetic whose inputs can be read
 * back afterwards. A test builds an implementation, passes it to loadRegistered and hands the
 * resulting model to the code under test, keeping its own pointer to query the recorded calls. The
 * predictor fills its projection with the token it was fed, and the joint records the first
 * projection value it sees, so a test can tell which token's output reached each joint call. Both
 * write into the caller's output backings when these are given. The recorded inputs are guarded by
 * a mutex, since predict is const and may be called from another thread than the test's.
 */
#pragma once
// In-process stand-ins for the prediction and joint networks, registered
// through the CoreML loader for a folder in the test's home, so the decoder's
// rules can be driven step by step.
//
// ScriptedJoint answers its steps in order (the last one repeats) and
// records the encoder frame of every call: the test's encoder output holds
// the frame index in every element. CountingPredictor writes the token it is
// fed into its "decoder" output and adds 1 to every LSTM value.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "coreml/ml_model.h"

namespace aurelo::testing {

// One scripted answer of the joint. `token` has no default and should be set; the two top-K fields
// are independent, so a test can send one without the other or with unequal lengths.
struct JointStep {
  int token;
  float probability = 0.9f;
  int durationBin = 1;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

class ScriptedJoint : public coreml::MLModelImplementation {
 public:
  // `onCall`, when given, runs at every call with the number of the call (from 1).
  explicit ScriptedJoint(std::vector<JointStep> steps, std::function<void(size_t)> onCall = nullptr)
      : steps_(std::move(steps)), onCall_(std::move(onCall)) {}
  const coreml::MLModelDescription& description() const override { return description_; }

  std::shared_ptr<coreml::MLFeatureProvider> predict(
      const coreml::MLFeatureProvider& input,
      const coreml::MLPredictionOptions& options) const override {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    // Held for the whole call, including `onCall_`. The mutex is not recursive, so the callback
    // must not call frames() or decoderInputs() on this object.
    std::lock_guard lock(mutex_);
    // Element 0 is enough to identify the frame, because the test's encoder output repeats the
    // frame index across the hidden axis.
    frames_.push_back(int((*input.featureValue("encoder_step")->multiArrayValue())[0]));
    decoderInputs_.push_back(int((*input.featureValue("decoder_step")->multiArrayValue())[0]));
    // With two steps, calls 1, 2, 3 and 4 answer steps 0, 1, 1 and 1. The script must hold at
    // least one step: for an empty one size() - 1 wraps round and the index is out of range.
    const JointStep& step = steps_[std::min(calls_++, steps_.size() - 1)];
    // `calls_` was already incremented above, so the first call reports 1.
    if (onCall_) onCall_(calls_);
    // Writes go into the caller's array when one is registered under that name, as a caller that
    // reads its backings directly needs; otherwise a new [1, 1, 1] array is made.
    auto backing = [&](const char* name, MLMultiArrayDataType type) {
      auto found = options.outputBackings.find(name);
      return found != options.outputBackings.end()
                 ? found->second
                 : std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, type);
    };
    auto token = backing("token_id", MLMultiArrayDataType::int32);
    auto probability = backing("token_prob", MLMultiArrayDataType::float32);
    auto duration = backing("duration", MLMultiArrayDataType::int32);
    token->setValue(0, step.token);
    probability->setValue(0, step.probability);
    duration->setValue(0, step.durationBin);
    std::map<std::string, coreml::MLFeatureValue> out{
        {"token_id", coreml::MLFeatureValue::featureValue(token)},
        {"token_prob", coreml::MLFeatureValue::featureValue(probability)},
        {"duration", coreml::MLFeatureValue::featureValue(duration)}};
    // An absent list leaves its output out of the result altogether, which differs from an empty
    // array and lets tests reach the check for a missing half.
    if (step.topKIds) {
      auto ids = std::make_shared<MLMultiArray>(std::vector<int64_t>{int64_t(step.topKIds->size())},
                                                MLMultiArrayDataType::int32);
      for (size_t k = 0; k < step.topKIds->size(); ++k)
        ids->setValue(int64_t(k), (*step.topKIds)[k]);
      out["top_k_ids"] = coreml::MLFeatureValue::featureValue(ids);
    }
    if (step.topKLogits) {
      auto logits = std::make_shared<MLMultiArray>(
          std::vector<int64_t>{int64_t(step.topKLogits->size())}, MLMultiArrayDataType::float32);
      for (size_t k = 0; k < step.topKLogits->size(); ++k)
        logits->setValue(int64_t(k), (*step.topKLogits)[k]);
      out["top_k_logits"] = coreml::MLFeatureValue::featureValue(logits);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(out));
  }

  // Returns a copy made under the lock, so the result stays stable while predictions go on.
  std::vector<int> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The first value of "decoder_step" at every call: the token the
  // prediction output belongs to.
  std::vector<int> decoderInputs() const {
    std::lock_guard lock(mutex_);
    return decoderInputs_;
  }

 private:
  coreml::MLModelDescription description_;
  std::vector<JointStep> steps_;
  mutable std::mutex mutex_;
  std::function<void(size_t)> onCall_;
  // The counter and records are mutable because predict is const in the interface.
  mutable size_t calls_ = 0;
  mutable std::vector<int> frames_;
  mutable std::vector<int> decoderInputs_;
};

// Its outputs depend on the inputs alone; the token record is its only changing state.
class CountingPredictor : public coreml::MLModelImplementation {
 public:
  explicit CountingPredictor(bool withDecoderOutput = true)
      : withDecoderOutput_(withDecoderOutput) {}
  const coreml::MLModelDescription& description() const override { return description_; }

  std::shared_ptr<coreml::MLFeatureProvider> predict(
      const coreml::MLFeatureProvider& input,
      const coreml::MLPredictionOptions& options) const override {
    using coreml::MLMultiArray;
    int token = int((*input.featureValue("targets")->multiArrayValue())[0]);
    {
      // The lock covers just the record; the rest of the call works on local values and the
      // caller's arrays.
      std::lock_guard lock(mutex_);
      targets_.push_back(token);
    }
    std::map<std::string, coreml::MLFeatureValue> out;
    // The LSTM arrays act as a step counter: starting from zeros, three chained predictions leave
    // 3 in each element.
    for (auto [in, name] : {std::pair{"h_in", "h_out"}, std::pair{"c_in", "c_out"}}) {
      auto source = input.featureValue(in)->multiArrayValue();
      auto found = options.outputBackings.find(name);
      auto target = found != options.outputBackings.end()
                        ? found->second
                        : std::make_shared<MLMultiArray>(source->shape(), source->dataType());
      // Each element is read before its own slot is written, so a backing that is the input array
      // itself still gets plus one.
      for (int64_t k = 0; k < source->count(); ++k) target->setValue(k, (*source)[k] + 1);
      out[name] = coreml::MLFeatureValue::featureValue(target);
    }
    // Passing false to the constructor drops "decoder", for tests of a prediction result that
    // lacks it.
    if (withDecoderOutput_) {
      auto projection = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 640},
                                                       coreml::MLMultiArrayDataType::float32);
      // The token fills the whole projection, so it survives a change of layout and is still
      // element 0 when the joint reads it.
      for (int64_t k = 0; k < 640; ++k) projection->setValue(k, token);
      out["decoder"] = coreml::MLFeatureValue::featureValue(projection);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(out));
  }

  std::vector<int> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  coreml::MLModelDescription description_;
  bool withDecoderOutput_;
  mutable std::mutex mutex_;
  mutable std::vector<int> targets_;
};

// Registers `implementation` for `folder` and loads it through the loader.
inline std::shared_ptr<coreml::MLModel> loadRegistered(
    const std::filesystem::path& folder,
    std::shared_ptr<const coreml::MLModelImplementation> implementation) {
  // The loader finds the implementation by folder, so registering must come before load.
  coreml::MLModelLoader::shared().registerModel(
      folder, [implementation](const coreml::MLModelConfiguration&) { return implementation; });
  auto model = coreml::MLModel::load(folder);
  // The loader is shared by the process; removing the entry keeps this folder's registration from
  // reaching later loads.
  coreml::MLModelLoader::shared().unregisterModel(folder);
  return model;
}

}  // namespace aurelo::testing
