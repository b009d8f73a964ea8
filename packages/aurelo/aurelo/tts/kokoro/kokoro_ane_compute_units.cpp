/*
 * Holds the placement table for the seven-stage chain. The named presets all funnel into the
 * seven-argument constructor, either through uniform() or through the one mixed list in
 * defaultPreset(). forStage() then turns a stage into the matching field, so a caller can loop
 * over the stages without naming fields.
 */
#include "aurelo/tts/kokoro/kokoro_ane_compute_units.h"

namespace aurelo {

KokoroAneComputeUnits::KokoroAneComputeUnits(Units albert, Units postAlbert, Units alignment, Units prosody,
                                             Units noise, Units vocoder, Units tail)
    : albert(albert),
      postAlbert(postAlbert),
      alignment(alignment),
      prosody(prosody),
      noise(noise),
      vocoder(vocoder),
      tail(tail) {}

// The field defaults from the header are set first and the chosen preset then replaces them, so a
// value outside the five cases would leave those defaults, which equal defaultPreset().
KokoroAneComputeUnits::KokoroAneComputeUnits(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: *this = defaultPreset(); break;
    case TtsComputeUnitPreset::aneTailGpu: *this = aneTailGpu(); break;
    case TtsComputeUnitPreset::allAne: *this = allAne(); break;
    case TtsComputeUnitPreset::cpuAndGpu: *this = cpuAndGpu(); break;
    case TtsComputeUnitPreset::cpuOnly: *this = cpuOnly(); break;
  }
}

KokoroAneComputeUnits KokoroAneComputeUnits::defaultPreset() {
  constexpr Units ane = Units::cpuAndNeuralEngine, gpu = Units::cpuAndGPU;
  // The arguments are positional and share one type, so a swapped pair still compiles: the fifth
  // is noise and the seventh is tail.
  return KokoroAneComputeUnits(ane, ane, ane, ane, gpu, ane, gpu);
}

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return defaultPreset(); }
KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::uniform(Units units) {
  return KokoroAneComputeUnits(units, units, units, units, units, units, units);
}

KokoroAneComputeUnits::Units KokoroAneComputeUnits::forStage(KokoroAneStage stage) const {
  // One field per stage, in chain order.
  static constexpr Units KokoroAneComputeUnits::*kFields[] = {
      &KokoroAneComputeUnits::albert,  &KokoroAneComputeUnits::postAlbert, &KokoroAneComputeUnits::alignment,
      &KokoroAneComputeUnits::prosody, &KokoroAneComputeUnits::noise,      &KokoroAneComputeUnits::vocoder,
      &KokoroAneComputeUnits::tail};
  // The stage's number is the index, so noise (4) picks the fifth pointer; a new stage needs its
  // pointer at the same position.
  return this->*kFields[static_cast<int>(stage)];
}

}  // namespace aurelo
