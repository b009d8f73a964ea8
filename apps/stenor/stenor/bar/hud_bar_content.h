#pragma once
// HUDBarContent: what the dictation bar shows, decided in one pure function
// over a snapshot of everything that matters. resolveItems() reads no clock
// and touches no file: the same context always gives the same content. The
// views only lay out and draw what comes back. Plain values, safe to share.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stenor/bar/dictation_hud_phase.h"
#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_warning.h"
#include "stenor/bar/hud_wave_state.h"
#include "stenor/dictation/dictation_outcome.h"

namespace stenor {

// Which of the appearance's two image slots an image comes from.
enum class HUDSlotSide { leading, trailing };

struct HUDText {
  enum class Tone { primary, secondary };
  std::string text;
  Tone tone = Tone::primary;
  friend bool operator==(const HUDText&, const HUDText&) = default;
};

// One element of the bar.
class HUDItem {
 public:
  enum class Kind { start, hint, slot, timer, modelChip, words, keycap, note, action, cancel, stop };

  static HUDItem start() { return HUDItem(Kind::start); }
  static HUDItem hint(std::string label) { return HUDItem(Kind::hint, std::move(label)); }
  static HUDItem slot(HUDSlotSide side, std::string assetId);
  static HUDItem timer() { return HUDItem(Kind::timer); }
  static HUDItem modelChip() { return HUDItem(Kind::modelChip); }
  static HUDItem words(std::int64_t count);
  static HUDItem keycap(std::string glyph) { return HUDItem(Kind::keycap, std::move(glyph)); }
  static HUDItem note(std::string text) { return HUDItem(Kind::note, std::move(text)); }
  static HUDItem action(OutcomeAction action);
  static HUDItem cancel() { return HUDItem(Kind::cancel); }
  static HUDItem stop() { return HUDItem(Kind::stop); }

  Kind kind() const { return kind_; }
  // The hint's label, the slot's image id, the key cap glyph or the note.
  const std::string& text() const { return text_; }
  HUDSlotSide side() const { return side_; }
  std::int64_t count() const { return count_; }
  const std::optional<OutcomeAction>& outcomeAction() const { return action_; }

  friend bool operator==(const HUDItem&, const HUDItem&) = default;

 private:
  explicit HUDItem(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  HUDSlotSide side_ = HUDSlotSide::leading;
  std::int64_t count_ = 0;
  std::optional<OutcomeAction> action_;
};

struct HUDBarContent {
  // Everything the decision reads.
  struct Context {
    DictationHUDPhase phase = DictationHUDPhase::idle();
    std::optional<HUDWarning> warning;
    bool hovered = false;
    std::optional<HUDHotkeyHint> hotkey;       // only the label is used
    std::optional<std::string> limitWarning;   // the recording-limit notice
    std::optional<std::string> busyNotice;     // dictation is busy
    HUDAppearance appearance;                  // level, elements and slots are used
    bool island = false;                       // for the notch island rather than the pill
    std::set<std::string> assets;              // image ids in the library
    bool vertical = false;                     // the bar is placed vertically
  };

  HUDWaveState state = HUDWaveState::idle;
  bool collapsed = false;
  bool showsWave = true;
  std::vector<HUDItem> leading;
  std::optional<HUDText> text;
  std::vector<HUDItem> trailing;
  bool liveWords = false;      // show the live partial transcript
  bool idleLine = false;       // show the idle line in the collapsed sliver
  bool warningSliver = false;  // the collapsed sliver carries a warning
  bool vertical = false;       // set by the bar model, never by resolveItems

  friend bool operator==(const HUDBarContent&, const HUDBarContent&) = default;

  static HUDBarContent resolveItems(const Context& context);

  // The content can be drawn in a vertical bar: no text, no live words, and
  // no model chip, word count or action button.
  bool readsVertically() const;
};

}  // namespace stenor
