/*
 * Translates compute-unit presets to and from their two spellings, and to the Core ML units they
 * stand for. Raw values are read back by scanning the preset list with `rawValue`, so that pair
 * cannot drift apart. Command-line names are read from a separate alias table, which has to be
 * kept in step with `cliValue` by hand.
 */
#include "aurelo/tts/shared/tts_compute_unit_preset.h"

#include <utility>

#include "foundation/text_units.h"

namespace aurelo {

std::string rawValue(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return "default";
    case TtsComputeUnitPreset::allAne: return "allAne";
    case TtsComputeUnitPreset::cpuAndGpu: return "cpuAndGpu";
    case TtsComputeUnitPreset::cpuOnly: return "cpuOnly";
    case TtsComputeUnitPreset::aneTailGpu: return "aneTailGpu";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // that warn about unhandled enumerators can point at a new preset.
  return "default";
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
  for (TtsComputeUnitPreset preset : allTtsComputeUnitPresets) {
    if (rawValue(preset) == raw) return preset;
  }
  return std::nullopt;
}

std::string cliValue(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return "default";
    case TtsComputeUnitPreset::allAne: return "all-ane";
    case TtsComputeUnitPreset::cpuAndGpu: return "cpu-and-gpu";
    case TtsComputeUnitPreset::cpuOnly: return "cpu-only";
    case TtsComputeUnitPreset::aneTailGpu: return "ane-tail-gpu";
  }
  return "default";
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text) {
  // Entries must be in lower case, because the input is lower-cased before the comparison and a
  // capital here would never match. The name `cliValue` gives for each preset must be among them,
  // or it would not read back.
  static const std::pair<const char*, TtsComputeUnitPreset> kNames[] = {
      {"default", TtsComputeUnitPreset::default_},
      {"all-ane", TtsComputeUnitPreset::allAne},
      {"ane", TtsComputeUnitPreset::allAne},
      {"neural-engine", TtsComputeUnitPreset::allAne},
      {"cpu-and-gpu", TtsComputeUnitPreset::cpuAndGpu},
      {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
      {"gpu", TtsComputeUnitPreset::cpuAndGpu},
      {"cpu-only", TtsComputeUnitPreset::cpuOnly},
      {"cpu", TtsComputeUnitPreset::cpuOnly},
      {"cpuonly", TtsComputeUnitPreset::cpuOnly},
      {"ane-tail-gpu", TtsComputeUnitPreset::aneTailGpu},
      {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
      {"m5", TtsComputeUnitPreset::aneTailGpu},
  };
  std::string lower = foundation::lowercased(text);
  // Whole-text comparison: "CpuAndGpu" becomes "cpuandgpu" and matches, while " cpu" keeps its
  // blank and does not.
  for (const auto& [name, preset] : kNames) {
    if (lower == name) return preset;
  }
  return std::nullopt;
}

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::allAne: return coreml::MLComputeUnits::cpuAndNeuralEngine;
    case TtsComputeUnitPreset::cpuAndGpu: return coreml::MLComputeUnits::cpuAndGPU;
    case TtsComputeUnitPreset::cpuOnly: return coreml::MLComputeUnits::cpuOnly;
    // Absent means that no single set applies, so callers must handle it and not take it for a
    // failure.
    case TtsComputeUnitPreset::default_:
    case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace aurelo
