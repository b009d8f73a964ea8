/*
 * Derives the trigger-state path from an override variable or the shape of the status folder's
 * path, and folds modifier words into a bit mask through one table.
 */
#include "stenor/foundation/hotkey_settings.h"

#include <algorithm>

#include "foundation/paths.h"
#include "foundation/text_units.h"

namespace stenor {
namespace {

struct ModifierWord {
  const char* word;
  std::uint32_t flag;
};

constexpr ModifierWord kModifierWords[] = {
    {"cmd", kCommandModifier},    {"command", kCommandModifier}, {"shift", kShiftModifier},
    {"option", kOptionModifier},  {"alt", kOptionModifier},      {"control", kControlModifier},
    {"ctrl", kControlModifier},
};

// The path's components without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

}  // namespace

std::optional<fs::path> triggerStateURL(const std::optional<fs::path>& statusDir) {
  if (auto value = foundation::paths::environment("VANTLE_DESKTOP_TRIGGER_STATE_PATH"))
    return fs::absolute(*value);
  // Checked after the override, which therefore works without a status directory.
  if (!statusDir) return std::nullopt;
  const auto parts = components(*statusDir);
  // The size test comes first because it guards the index of the second-last component.
  if (parts.size() < 2 || parts.back() != "status" || parts[parts.size() - 2] != "Stenor") return std::nullopt;
  fs::path dir = *statusDir;
  // "/a/Stenor/status/" has an empty file name, and its parent is the same path without the
  // separator. Both spellings then reach "/a/trigger-state.json".
  if (dir.filename().empty()) dir = dir.parent_path();
  return dir.parent_path().parent_path() / "trigger-state.json";
}

std::uint32_t carbonModifiers(const std::vector<std::string>& words) {
  std::uint32_t mask = 0;
  for (const auto& word : words) {
    const std::string lower = foundation::lowercased(word);
    // Repeated words change nothing under OR: "cmd", "Shift", "command" give 0x300.
    for (const auto& entry : kModifierWords)
      if (lower == entry.word) mask |= entry.flag;
  }
  return mask;
}

}  // namespace stenor
