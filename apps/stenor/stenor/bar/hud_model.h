#pragma once
// HUDModel: everything the dictation bar draws, in one value. The bar
// controller is its only writer in the running agent (its state pass and
// its recording tick); the views read it; the state gallery builds models by
// hand. Beside the model: HUDModel::LayoutKey, the part of the model that
// moves or reshapes the bar, and HUDCommand, what a control of the bar asks
// the controller to do.
//
// A plain value: copying it is the measuring copy. Main thread only while it
// belongs to the controller.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/geometry.h"
#include "foundation/time_stamp.h"
#include "stenor/bar/dictation_hud_phase.h"
#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_bar_content.h"
#include "stenor/bar/hud_warning.h"
#include "stenor/foundation/dictation_preferences.h"

namespace stenor {

namespace fs = std::filesystem;

// The nine zeros that stand for silence.
const std::vector<float>& silentMeterBands();

struct HUDModel {
  // What moves or reshapes the bar; meter bands, live words, the timer's
  // ticking and hover for its own sake do not enter it.
  struct LayoutKey {
    HUDBarContent pill;
    HUDBarContent island;
    bool vertical = false;
    std::optional<foundation::CGSize> notch;
    HUDAppearance appearance;
    std::optional<std::int64_t> receiptId;
    friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
  };

  DictationHUDPhase phase = DictationHUDPhase::idle();
  std::vector<float> bands = silentMeterBands();
  std::optional<foundation::SystemTime> recordingStartedAt;
  DictationPreferences::Cleanup cleanup = DictationPreferences::Cleanup::light;
  std::optional<HUDHotkeyHint> hotkey;
  bool hovered = false;
  bool vertical = false;
  std::optional<HUDWarning> warning;
  std::string liveText;
  std::optional<std::string> limitWarning;
  std::optional<std::string> busyNotice;
  std::optional<foundation::CGSize> notch;  // the camera housing the bar is drawn against
  HUDAppearance appearance = HUDAppearance::defaultAppearance();
  std::map<std::string, fs::path> assets;   // image id -> file of the image library
  // When set, the timer counts to this instead of the clock (rendered states).
  std::optional<foundation::SystemTime> frozenNow;

  friend bool operator==(const HUDModel&, const HUDModel&) = default;

  // The mean of the bands while recording, 0 in every other phase.
  double level() const;
  // The resolved content for the pill or the notch island. The island is
  // never vertical; a vertical pill falls back to horizontal when its
  // content does not read vertically.
  HUDBarContent content(bool island) const;
  LayoutKey layoutKey() const;
};

// What a control of the bar asks the controller to do.
class HUDCommand {
 public:
  enum class Kind { perform, primary, start, stop, cancel, dismissReceipt, showCleanupMenu };

  static HUDCommand perform(OutcomeAction action) { return HUDCommand(Kind::perform, std::move(action)); }
  static HUDCommand primary() { return HUDCommand(Kind::primary); }
  static HUDCommand start() { return HUDCommand(Kind::start); }
  static HUDCommand stop() { return HUDCommand(Kind::stop); }
  static HUDCommand cancel() { return HUDCommand(Kind::cancel); }
  static HUDCommand dismissReceipt() { return HUDCommand(Kind::dismissReceipt); }
  static HUDCommand showCleanupMenu() { return HUDCommand(Kind::showCleanupMenu); }

  Kind kind() const { return kind_; }
  const std::optional<OutcomeAction>& action() const { return action_; }
  friend bool operator==(const HUDCommand&, const HUDCommand&) = default;

 private:
  explicit HUDCommand(Kind kind, std::optional<OutcomeAction> action = std::nullopt)
      : kind_(kind), action_(std::move(action)) {}
  Kind kind_;
  std::optional<OutcomeAction> action_;
};

// Cleanup names as the bar shows them: "Auto", "Off", "Light", "Balanced",
// "Smart", and the longer description of the model chip's tooltip.
std::string_view cleanupShortName(DictationPreferences::Cleanup cleanup);
std::string_view cleanupDescription(DictationPreferences::Cleanup cleanup);

}  // namespace stenor
