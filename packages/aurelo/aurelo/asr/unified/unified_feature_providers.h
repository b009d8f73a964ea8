#pragma once
// The input providers the Unified recognisers hand to their three models:
// the encoder ("mel", "mel_length"), the prediction network ("targets",
// "target_length", "h_in", "c_in") and the single-step joint
// ("encoder_step", "decoder_step"); and the reading of their outputs.
//
// Each provider answers by the length and first character of the name asked
// for, which tells the models' own input names apart, and never answers with
// nothing; featureNames() reports the names exactly. Lengths count
// user-perceived characters. Immutable; the arrays are shared, not copied.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "coreml/ml_feature.h"

namespace aurelo {

class UnifiedEncoderFeatureProvider final : public coreml::MLFeatureProvider {
 public:
  UnifiedEncoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> mel,
                                std::shared_ptr<coreml::MLMultiArray> melLength);
  std::set<std::string> featureNames() const override { return featureNames_; }
  // A name of three characters: the mel array; any other: its length.
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::set<std::string> featureNames_{"mel", "mel_length"};
  coreml::MLFeatureValue mel_;
  coreml::MLFeatureValue melLength_;
};

class UnifiedDecoderFeatureProvider final : public coreml::MLFeatureProvider {
 public:
  UnifiedDecoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> hIn, std::shared_ptr<coreml::MLMultiArray> cIn,
                                std::shared_ptr<coreml::MLMultiArray> targets,
                                std::shared_ptr<coreml::MLMultiArray> targetLength);
  std::set<std::string> featureNames() const override { return featureNames_; }
  // Seven characters: targets; four beginning with "h": the hidden state;
  // any other four: the cell state; any other length: the target length.
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::set<std::string> featureNames_{"targets", "target_length", "h_in", "c_in"};
  coreml::MLFeatureValue hIn_;
  coreml::MLFeatureValue cIn_;
  coreml::MLFeatureValue targets_;
  coreml::MLFeatureValue targetLength_;
};

class UnifiedJointDecisionFeatureProvider final : public coreml::MLFeatureProvider {
 public:
  UnifiedJointDecisionFeatureProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                                      std::shared_ptr<coreml::MLMultiArray> decoderStep);
  std::set<std::string> featureNames() const override { return featureNames_; }
  // A name beginning with "e": the encoder step; any other: the decoder step.
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::set<std::string> featureNames_{"encoder_step", "decoder_step"};
  coreml::MLFeatureValue encoderStep_;
  coreml::MLFeatureValue decoderStep_;
};

}  // namespace aurelo
