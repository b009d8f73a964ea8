#pragma once
// KokoroAneComputeUnits: the processor each of the seven Kokoro stages is
// loaded for, and the five named presets. On this platform every stage runs
// on the CPU; the choice is kept as the load's hint. Plain value.

#include "aurelo/tts/kokoro/kokoro_ane_constants.h"
#include "aurelo/tts/shared/tts_compute_unit_preset.h"
#include "coreml/ml_model_configuration.h"

namespace aurelo {

struct KokoroAneComputeUnits {
  using Units = coreml::MLComputeUnits;

  Units albert = Units::cpuAndNeuralEngine;
  Units postAlbert = Units::cpuAndNeuralEngine;
  Units alignment = Units::cpuAndNeuralEngine;
  Units prosody = Units::cpuAndNeuralEngine;
  Units noise = Units::cpuAndGPU;
  Units vocoder = Units::cpuAndNeuralEngine;
  Units tail = Units::cpuAndGPU;

  // The preset of the same name.
  explicit KokoroAneComputeUnits(TtsComputeUnitPreset preset);
  KokoroAneComputeUnits(Units albert, Units postAlbert, Units alignment, Units prosody, Units noise,
                        Units vocoder, Units tail);

  static KokoroAneComputeUnits defaultPreset();  // five stages on the Neural Engine, noise and tail on CPU and GPU
  static KokoroAneComputeUnits aneTailGpu();     // the same seven values
  static KokoroAneComputeUnits allAne();
  static KokoroAneComputeUnits cpuAndGpu();
  static KokoroAneComputeUnits cpuOnly();

  Units forStage(KokoroAneStage stage) const;

  friend bool operator==(const KokoroAneComputeUnits&, const KokoroAneComputeUnits&) = default;

 private:
  static KokoroAneComputeUnits uniform(Units units);
};

}  // namespace aurelo
