#pragma once
// The voice activity detector's value types: its configuration, the
// recurrent model state a caller carries from chunk to chunk, and one
// chunk's result. Plain values; safe to copy and share.

#include <array>
#include <cstdint>

#include "coreml/ml_model_configuration.h"

namespace aurelo {

struct VadConfig {
  // Probability at or above which a chunk is voice; also the speech
  // threshold of segmentation and streaming when no negative threshold is set.
  float defaultThreshold = 0.85f;
  bool debugMode = false;  // carried along; nothing reads it
  coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

  static VadConfig defaultConfig() { return {}; }
};

// The model's long short-term memory and the last samples of the previous
// chunk, which the model sees in front of the next one.
struct VadState {
  static constexpr int64_t stateSize = 128;
  static constexpr int64_t contextLength = 64;

  std::array<float, stateSize> hiddenState{};
  std::array<float, stateSize> cellState{};
  std::array<float, contextLength> context{};

  static VadState initial() { return {}; }

  bool operator==(const VadState&) const = default;
};

struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;  // probability >= the manager's defaultThreshold
  double processingTime = 0;   // seconds of wall-clock time for the whole chunk call
  VadState outputState;        // to pass to the next chunk
};

}  // namespace aurelo
