/*
 * Maps wave states to their words and back; the reverse lookup searches with the forward one, so
 * the two directions cannot disagree.
 */
#include "stenor/bar/hud_wave_state.h"

namespace stenor {

std::string_view waveStateText(HUDWaveState state) {
  switch (state) {
    case HUDWaveState::idle:
      return "idle";
    case HUDWaveState::listening:
      return "listening";
    case HUDWaveState::transcribing:
      return "transcribing";
    case HUDWaveState::cleaning:
      return "cleaning";
    case HUDWaveState::done:
      return "done";
    case HUDWaveState::nothing:
      return "nothing";
    case HUDWaveState::error:
      return "error";
  }
  // Reached only by a value outside the enum.
  return {};
}

// The match is exact, including case: "idle" is found, while "Idle" and an empty text give
// nullopt.
std::optional<HUDWaveState> waveStateFromText(std::string_view text) {
  for (HUDWaveState state : kAllHUDWaveStates)
    if (waveStateText(state) == text) return state;
  return std::nullopt;
}

}  // namespace stenor
