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
  switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
  }
  return albert;
}

}  // namespace aurelo
