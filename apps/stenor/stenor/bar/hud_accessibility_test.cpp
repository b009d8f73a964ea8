/*
 * Checks the screen reader's view of the bar by building real layouts from models, with no window
 * involved. The first test runs a table of model states through one helper and compares the
 * container's name and every element's texts. The second covers what that table leaves out: the
 * shift by the origin and the command behind each button.
 */
#include "stenor/bar/hud_accessibility.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

using appkit::AccessibleElement;
using Role = AccessibleElement::Role;

// A fixed time, so that the layouts do not depend on the clock.
const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

struct Seen {
  Role role;
  std::string name, toolTip, hint;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Lays the model out and keeps the container's name plus each element's role and texts. Frames are
// dropped; for commands only the count is checked, which must match the elements.
std::pair<std::string, std::vector<Seen>> described(const HUDModel& model) {
  const HUDBarLayout layout = HUDBarLayout::make(model, HUDColorScheme::dark, HUDPlacementMode::bottomPill, kNow);
  const HUDAccessibility a = hudAccessibility(layout, model, {10, 20});
  std::vector<Seen> seen;
  for (const AccessibleElement& e : a.elements) seen.push_back({e.role, e.name, e.toolTip, e.hint});
  EXPECT_EQ(a.commands.size(), a.elements.size());
  return {a.name, seen};
}

TEST(HUDAccessibility, EachStateLabelsItsControlsAsTheBarDrawsThem) {
  struct Row {
    const char* state;
    std::function<void(HUDModel&)> configure;
    std::string name;
    std::vector<Seen> elements;
  };
  const std::vector<Row> rows = {
      {"idle", [](HUDModel&) {}, "Vantle dictation", {{Role::button, "Vantle dictation", "", "Click to dictate"}}},
      {"no microphone",
       [](HUDModel& m) { m.warning = HUDWarning{"No microphone available", std::nullopt}; },
       "No microphone available",
       {{Role::button, "No microphone available", "", "Click to dictate"}}},
      {"hovered",
       [](HUDModel& m) {
         m.hovered = true;
         m.hotkey = HUDHotkeyHint{"F8", false};
         // The standard level leaves out the shortcut hint, so this row needs the detailed one.
         m.appearance.level = HUDInteractionLevel::detailed;
       },
       "Vantle dictation",
       {{Role::label, "Shortcut F8", "", ""}, {Role::button, "Start dictation", "Start dictation", ""}}},
      {"recording with the chip",
       [](HUDModel& m) {
         m.phase = DictationHUDPhase::recording();
         m.hovered = true;
         m.cleanup = DictationPreferences::Cleanup::light;
         // Detailed also brings the timer and the model chip, which the standard level hides.
         m.appearance.level = HUDInteractionLevel::detailed;
         m.limitWarning = "Recording stops in 30 seconds";
       },
       "Listening.",
       {{Role::label, "Elapsed time. Recording stops in 30 seconds", "Recording stops in 30 seconds", ""},
        {Role::button, "Light", "Cleanup: Light — remove ums and uhs. Click to change.", ""},
        {Role::button, "Cancel dictation (esc)", "Cancel dictation (esc)", ""},
        {Role::button, "Finish dictation", "Finish dictation", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    // A fresh model per row keeps one state's settings out of the next.
    HUDModel model;
    row.configure(model);
    const auto [name, elements] = described(model);
    EXPECT_EQ(name, row.name);
    EXPECT_EQ(elements, row.elements);
  }
}

TEST(HUDAccessibility, ElementsStandWhereTheItemsAreAndButtonsCarryTheirCommands) {
  HUDModel model;
  model.phase = DictationHUDPhase::recording();
  const HUDBarLayout layout = HUDBarLayout::make(model, HUDColorScheme::dark, HUDPlacementMode::bottomPill, kNow);
  const HUDAccessibility a = hudAccessibility(layout, model, {10, 20});
  ASSERT_EQ(a.elements.size(), 2u);
  // The finish button is last in both lists, so its frame must differ from the placed item's by
  // exactly the origin, 10 across and 20 down.
  EXPECT_EQ(a.elements[1].frame.minX(), layout.items.back().frame.minX() + 10);
  EXPECT_EQ(a.elements[1].frame.minY(), layout.items.back().frame.minY() + 20);
  EXPECT_EQ(a.commands, (std::vector<std::optional<HUDCommand>>{HUDCommand::cancel(), HUDCommand::stop()}));
}

}  // namespace
}  // namespace stenor
