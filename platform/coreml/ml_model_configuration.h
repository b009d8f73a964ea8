#pragma once
// How a model is loaded and run. Compute units and the low-precision switch
// are kept as hints (and logged by the caller); every model runs on the CPU.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "coreml/ml_multi_array.h"

namespace coreml {

enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

std::string computeUnitsName(MLComputeUnits units);  // "cpuOnly", ...

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  std::optional<std::string> functionName;  // absent: the model's default function
};

struct MLPredictionOptions {
  // Arrays the named outputs are written into; the output provider then
  // holds these same arrays. A backing may be an input array of the same
  // prediction: inputs are read before any output is written.
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace coreml
