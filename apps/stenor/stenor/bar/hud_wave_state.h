#pragma once
// HUDWaveState: the state of the glyph in the middle of the dictation bar.
// The waveform draws one motion per state and the colour set HUDColors has
// one colour per state but idle.

#include <array>
#include <optional>
#include <string_view>

namespace stenor {

enum class HUDWaveState { idle, listening, transcribing, cleaning, done, nothing, error };

// Every state, in declaration order.
inline constexpr std::array<HUDWaveState, 7> kAllHUDWaveStates = {
    HUDWaveState::idle, HUDWaveState::listening, HUDWaveState::transcribing, HUDWaveState::cleaning,
    HUDWaveState::done, HUDWaveState::nothing,   HUDWaveState::error};

// The state's word ("idle", "listening", ...), and the state a word names.
std::string_view waveStateText(HUDWaveState state);
std::optional<HUDWaveState> waveStateFromText(std::string_view text);

}  // namespace stenor
