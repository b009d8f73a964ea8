#include "aurelo/shared/ml_model_configuration_utils.h"

#include <algorithm>
#include <cmath>

#include "foundation/paths.h"

namespace aurelo {

coreml::MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits computeUnits) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<std::string_view> repoFolderName) {
  std::filesystem::path directory = foundation::paths::applicationSupportDirectory() / "Aurelo" / "Models";
  if (repoFolderName) directory /= std::string(*repoFolderName);
  return directory;
}

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model, const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options) {
  return model.prediction(from, options);
}

void reset(coreml::MLMultiArray& array, double value) {
  // Storage positions, bounded by the memory the array actually has.
  int64_t count = std::min<int64_t>(array.count(), int64_t(array.storageBytes() / 4));
  if (array.dataType() == coreml::MLMultiArrayDataType::float32) {
    float* p = static_cast<float*>(array.dataPointer());
    std::fill(p, p + count, float(value));
  } else if (array.dataType() == coreml::MLMultiArrayDataType::int32) {
    int32_t v = std::isnan(value) ? 0 : int32_t(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
    int32_t* p = static_cast<int32_t*>(array.dataPointer());
    std::fill(p, p + count, v);
  }
}

}  // namespace aurelo
