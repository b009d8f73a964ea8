#pragma once
// TtsComputeUnitPreset: the compute-unit presets a client picks by name for
// the synthesisers. Plain value; safe to share.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "coreml/ml_model_configuration.h"

namespace aurelo {

enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

// Every preset, in declaration order.
inline constexpr std::array<TtsComputeUnitPreset, 5> allTtsComputeUnitPresets{
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string rawValue(TtsComputeUnitPreset preset);
// Exactly one of the five raw values (case-sensitive), else absent.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);

// The command-line name: "default", "all-ane", "cpu-and-gpu", "cpu-only",
// "ane-tail-gpu".
std::string cliValue(TtsComputeUnitPreset preset);
// A command-line name or one of its aliases, compared after lower-casing
// (no trimming); absent for any other text.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text);

// The one compute-unit set every model is loaded with under the preset;
// absent where the synthesiser decides per stage (default, aneTailGpu).
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace aurelo
