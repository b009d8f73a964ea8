/*
 * Wraps the input arrays of the three models as feature values at construction and hands them out
 * by name. A lookup does not compare whole names: it picks by character count or first character,
 * so a new input name must stay distinguishable by that rule.
 */
#include "aurelo/asr/unified/unified_feature_providers.h"

#include "foundation/text_units.h"

namespace aurelo {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::shared_ptr<MLMultiArray> mel,
                                                             std::shared_ptr<MLMultiArray> melLength)
    : mel_(MLFeatureValue::featureValue(std::move(mel))),
      melLength_(MLFeatureValue::featureValue(std::move(melLength))) {}

std::optional<MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& featureName) const {
  // "mel" has three characters and "mel_length" ten, so the count alone separates them.
  return foundation::graphemeCount(featureName) == 3 ? mel_ : melLength_;
}

// The four arrays share one type, so arguments in the wrong order compile and feed the wrong
// inputs.
UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::shared_ptr<MLMultiArray> hIn,
                                                             std::shared_ptr<MLMultiArray> cIn,
                                                             std::shared_ptr<MLMultiArray> targets,
                                                             std::shared_ptr<MLMultiArray> targetLength)
    : hIn_(MLFeatureValue::featureValue(std::move(hIn))),
      cIn_(MLFeatureValue::featureValue(std::move(cIn))),
      targets_(MLFeatureValue::featureValue(std::move(targets))),
      targetLength_(MLFeatureValue::featureValue(std::move(targetLength))) {}

std::optional<MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& featureName) const {
  // "targets" counts 7, "h_in" and "c_in" 4, and "target_length" 13, which takes the default
  // branch.
  switch (foundation::graphemeCount(featureName)) {
    case 7:
      return targets_;
    case 4:
      // A count of 4 means the name is not empty, so front() is defined here.
      return featureName.front() == 'h' ? hIn_ : cIn_;
    default:
      return targetLength_;
  }
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                                         std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep_(MLFeatureValue::featureValue(std::move(encoderStep))),
      decoderStep_(MLFeatureValue::featureValue(std::move(decoderStep))) {}

std::optional<MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(
    const std::string& featureName) const {
  // front() on an empty string is undefined, hence the check first; an empty name gets the decoder
  // step.
  return !featureName.empty() && featureName.front() == 'e' ? encoderStep_ : decoderStep_;
}

}  // namespace aurelo
