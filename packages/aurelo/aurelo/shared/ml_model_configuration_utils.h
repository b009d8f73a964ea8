#pragma once
// What every model user of the engine shares: the standard configuration,
// the folder models live under, the prediction call and a fast array fill.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "coreml/ml_model.h"

namespace aurelo {

class MLModelConfigurationUtils {
 public:
  // The given compute units, low-precision GPU accumulation allowed.
  static coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits);
  // "<Application Support>/Aurelo/Models", then the repository's folder name
  // when one is given (pass `repo.folderName`). Creates nothing.
  static std::filesystem::path defaultModelsDirectory(std::optional<std::string_view> repoFolderName = std::nullopt);
};

// The model's prediction; its failure reaches the caller unchanged. Blocking:
// callers run it on the thread they choose.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options = {});

// Writes `value` into every element of a float32 or int32 array (as float,
// or as an integer truncated toward zero), through its strides; padding
// between rows is left as it is. Other data types are left unchanged.
void reset(coreml::MLMultiArray& array, double value);

}  // namespace aurelo
