/*
 * Picks compute units by whether CI is set, even to an empty string, and passes them to the shared
 * default configuration builder.
 */
#include "aurelo/diarizer/diarizer_model_configuration.h"

#include <cstdlib>

#include "aurelo/shared/ml_model_configuration_utils.h"

namespace aurelo {

coreml::MLModelConfiguration diarizerDefaultConfiguration() {
  const bool ci = std::getenv("CI") != nullptr;
  return MLModelConfigurationUtils::defaultConfiguration(ci ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                            : coreml::MLComputeUnits::all);
}

}  // namespace aurelo
