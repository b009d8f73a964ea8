/*
 * Collects helpers for working with models: a configuration, a folder path, a forwarded prediction
 * and an in-place array fill. Most are thin; reset holds the logic, choosing the element type
 * first and then writing storage run by run.
 */
#include "aurelo/shared/ml_model_configuration_utils.h"

#include <algorithm>
#include <cmath>

#include "aurelo/shared/ane_memory_utils.h"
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
  // The name must be relative, since appending an absolute path with /= replaces what came before
  // it.
  if (repoFolderName) directory /= std::string(*repoFolderName);
  return directory;
}

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model, const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options) {
  return model.prediction(from, options);
}

void reset(coreml::MLMultiArray& array, double value) {
  // Every element through the strides, so padded rows are filled whole.
  auto fill = [&array](auto* storage, auto v) {
    // Each run is an offset and a length in storage elements, so the fill touches only the
    // elements the runs cover.
    ANEMemoryUtils::forEachStorageRun(array, 0, array.count(), [&](int64_t at, int64_t length) {
      std::fill(storage + at, storage + at + length, v);
    });
  };
  if (array.dataType() == coreml::MLMultiArrayDataType::float32) {
    fill(static_cast<float*>(array.dataPointer()), float(value));
  } else if (array.dataType() == coreml::MLMultiArrayDataType::int32) {
    // Converting NaN or an out-of-range double to int32_t is undefined, so NaN becomes 0 and the
    // rest is clamped first: -1.7 gives -1 and 1e12 gives 2147483647.
    fill(static_cast<int32_t*>(array.dataPointer()),
         std::isnan(value) ? 0 : int32_t(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0)));
  }
}

}  // namespace aurelo
