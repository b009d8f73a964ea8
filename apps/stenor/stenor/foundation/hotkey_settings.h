#pragma once
// Hot-key settings plumbing: where the desktop application keeps its
// trigger-state document, and the modifier mask of a hot key. Pure functions
// (triggerStateURL reads the environment); safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stenor {

namespace fs = std::filesystem;

// The system hot-key registration's modifier bits.
inline constexpr std::uint32_t kCommandModifier = 0x100;
inline constexpr std::uint32_t kShiftModifier = 0x200;
inline constexpr std::uint32_t kOptionModifier = 0x800;
inline constexpr std::uint32_t kControlModifier = 0x1000;

// VANTLE_DESKTOP_TRIGGER_STATE_PATH when set and not empty (a relative value
// taken from the current directory); else "trigger-state.json" two folders
// above a standard ".../Stenor/status" directory; else absent.
std::optional<fs::path> triggerStateURL(const std::optional<fs::path>& statusDir);

// OR of the flags of the words "cmd"/"command", "shift", "option"/"alt" and
// "control"/"ctrl" in any letter case; other words add nothing.
std::uint32_t carbonModifiers(const std::vector<std::string>& words);

}  // namespace stenor
