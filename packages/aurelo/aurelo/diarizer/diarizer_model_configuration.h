#pragma once
// The model configuration the diarizers (online and Sortformer) load with
// when given none: compute units cpuAndNeuralEngine where the environment
// has "CI" (any value), else all; low-precision GPU accumulation allowed.
// Reads the environment on every call; safe from any thread that is not
// changing the environment at the same time.

#include "coreml/ml_model_configuration.h"

namespace aurelo {

coreml::MLModelConfiguration diarizerDefaultConfiguration();

}  // namespace aurelo
