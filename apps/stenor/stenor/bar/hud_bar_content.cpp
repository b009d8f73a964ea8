/*
 * Decides what the bar shows for a given context: its glyph state, its text and the items before
 * and after it. resolveItems hands the context to a Resolver, which picks one builder by phase; a
 * builder normally starts from row(), which sets the state and the leading slot image, and then
 * appends trailing items in display order. Element settings decide most items, while hovering
 * reveals some that are switched off. readsVertically is a separate question, asked of content
 * that is already resolved.
 */
#include "stenor/bar/hud_bar_content.h"

#include <algorithm>

#include "stenor/dictation/trigger_settings.h"

namespace stenor {
namespace {

using E = HUDElement;
using Kind = DictationOutcome::Kind;
using Tone = HUDText::Tone;
using Items = std::vector<HUDItem>;

// The slot image id for a glyph state; the five slot states cover seven
// glyph states.
const std::optional<std::string>& stateImage(const HUDMediaSlot& slot, HUDWaveState state) {
  // The result refers into the slot passed in, so it is valid only as long as that slot.
  switch (state) {
    case HUDWaveState::idle:
    case HUDWaveState::nothing:
      return slot.states.idle;
    case HUDWaveState::listening:
      return slot.states.listening;
    case HUDWaveState::transcribing:
    case HUDWaveState::cleaning:
      return slot.states.processing;
    case HUDWaveState::done:
      return slot.states.done;
    case HUDWaveState::error:
      return slot.states.error;
  }
  return slot.states.idle;
}

class Resolver {
 public:
  // Hovering brings out the buttons and the error text even when their elements are off, but not
  // the model chip. On a vertical bar the chip appears only with the island.
  explicit Resolver(const HUDBarContent::Context& c)
      : c_(c),
        chip_(enabled(E::modelChip) && (!c.vertical || c.island)),
        buttons_(enabled(E::buttons) || c.hovered),
        errors_(enabled(E::errorText) || c.hovered) {}

  HUDBarContent resolve() const {
    HUDBarContent content;
    switch (c_.phase.kind()) {
      case DictationHUDPhase::Kind::idle:
        content = idle();
        break;
      case DictationHUDPhase::Kind::recording:
        content = recording();
        break;
      case DictationHUDPhase::Kind::processing:
        content = processing();
        break;
      case DictationHUDPhase::Kind::outcome:
        // Relies on the outcome phase carrying a receipt, which is dereferenced without a check.
        content = outcome(*c_.phase.receipt());
        break;
    }
    // Set here for all phases, so the builders need not care. Only idle() collapses the bar, and
    // only then is the wave hidden.
    content.showsWave = !content.collapsed;
    content.vertical = false;
    return content;
  }

 private:
  bool enabled(HUDElement e) const { return c_.appearance.elements.enabled(e, c_.appearance.level); }

  // At most one image: the state's own id, else the slot's general id; an
  // id missing from the library shows nothing (no fallback).
  std::optional<HUDItem> slot(HUDSlotSide side, HUDWaveState state) const {
    const HUDMediaSlot& s = side == HUDSlotSide::leading ? c_.appearance.leadingSlot : c_.appearance.trailingSlot;
    const std::optional<std::string>& own = stateImage(s, state);
    // The choice falls before the library is consulted: a state's own id that is missing there
    // yields no image, even if the general id is present.
    const std::optional<std::string>& id = own ? own : s.assetId;
    if (!id || !c_.assets.count(*id)) return std::nullopt;
    return HUDItem::slot(side, *id);
  }

  // A row's content with the leading slot in place.
  HUDBarContent row(HUDWaveState state) const {
    HUDBarContent content;
    content.state = state;
    if (auto image = slot(HUDSlotSide::leading, state)) content.leading.push_back(*image);
    return content;
  }

  // Reads the state from the content, so row() must have set it first. The point of the call fixes
  // the image's place: before the buttons while recording, after an action on a warning.
  void addTrailingSlot(HUDBarContent& content) const {
    if (auto image = slot(HUDSlotSide::trailing, content.state)) content.trailing.push_back(*image);
  }

  HUDBarContent idle() const {
    // A warning takes precedence over the start row and does not depend on any element setting.
    if (c_.hovered && c_.warning) {
      HUDBarContent content = row(HUDWaveState::error);
      content.text = HUDText{c_.warning->message, Tone::primary};
      if (c_.warning->action) content.trailing.push_back(HUDItem::action(*c_.warning->action));
      addTrailingSlot(content);
      return content;
    }
    if (c_.hovered && enabled(E::hoverStart)) {
      HUDBarContent content = row(HUDWaveState::idle);
      if (enabled(E::shortcutHint) && c_.hotkey)
        content.trailing.push_back(HUDItem::hint(formatHotkeyLabel(c_.hotkey->label)));
      content.trailing.push_back(HUDItem::start());
      addTrailingSlot(content);
      return content;
    }
    // Also reached while hovered, if there is no warning and hoverStart is off. A hovered warning
    // has already returned above, so the sliver stands for one the pointer has not yet opened.
    HUDBarContent content;
    content.state = HUDWaveState::idle;
    content.collapsed = true;
    content.idleLine = enabled(E::idleLine);
    content.warningSliver = c_.warning.has_value();
    return content;
  }

  HUDBarContent recording() const {
    HUDBarContent content = row(HUDWaveState::listening);
    // A limit warning forces the timer to show even when its element is off.
    if (enabled(E::timer) || c_.limitWarning) content.trailing.push_back(HUDItem::timer());
    if (chip_) content.trailing.push_back(HUDItem::modelChip());
    addTrailingSlot(content);
    if (buttons_) {
      content.trailing.push_back(HUDItem::cancel());
      content.trailing.push_back(HUDItem::stop());
    }
    content.liveWords = c_.island && enabled(E::liveWords);
    return content;
  }

  HUDBarContent processing() const {
    // "inserting" shares the cleaning glyph; any stage name other than these two counts as
    // transcribing.
    const std::string& stage = c_.phase.stage();
    const HUDWaveState state =
        stage == "cleaning" || stage == "inserting" ? HUDWaveState::cleaning : HUDWaveState::transcribing;
    HUDBarContent content = row(state);
    // The notice takes the place of the model chip, and cancel is offered without hovering.
    if (c_.busyNotice) {
      content.text = HUDText{*c_.busyNotice, Tone::secondary};
      addTrailingSlot(content);
      content.trailing.push_back(HUDItem::cancel());
      return content;
    }
    if (chip_ && state == HUDWaveState::cleaning) content.trailing.push_back(HUDItem::modelChip());
    addTrailingSlot(content);
    // Depends on hovering alone: switching on the buttons element does not bring up cancel here,
    // unlike during recording.
    if (c_.hovered) content.trailing.push_back(HUDItem::cancel());
    return content;
  }

  void addWords(Items& items, const DictationOutcome& outcome) const {
    if (enabled(E::wordCount) && outcome.words()) items.push_back(HUDItem::words(*outcome.words()));
  }

  // The receipt's key, drawn as the key pressed here.
  static HUDItem keycap(const DictationOutcome& outcome) {
    // An outcome kind without a key gives an empty label.
    return HUDItem::keycap(keycapLabel(receiptKeycap(outcome.kind()).value_or("")));
  }

  void addNote(Items& items, const DictationReceipt& receipt) const {
    if (enabled(E::receipt) && receipt.note) items.push_back(HUDItem::note(*receipt.note));
  }

  HUDBarContent outcome(const DictationReceipt& receipt) const {
    const DictationOutcome& outcome = receipt.outcome;
    switch (outcome.kind()) {
      case Kind::inserted:
      case Kind::copied:
      case Kind::saved: {
        HUDBarContent content = row(HUDWaveState::done);
        if (enabled(E::receipt)) content.text = HUDText{outcome.title(), Tone::primary};
        addWords(content.trailing, outcome);
        addNote(content.trailing, receipt);
        // A saved outcome gets no key, even with the undo hint on.
        if (enabled(E::undoHint) && outcome.kind() != Kind::saved)
          content.trailing.push_back(keycap(outcome));
        addTrailingSlot(content);
        return content;
      }
      case Kind::copiedNoTarget:
      case Kind::copiedSecureInput: {
        HUDBarContent content = row(HUDWaveState::done);
        // Title and key appear together, so the key is not shown without its explanation. Either
        // the receipt element, the error element or hovering is enough.
        const bool shown = errors_ || enabled(E::receipt);
        if (shown) content.text = HUDText{outcome.title(), Tone::primary};
        // The secure input case leaves out the word count.
        if (outcome.kind() == Kind::copiedNoTarget) addWords(content.trailing, outcome);
        addNote(content.trailing, receipt);
        if (shown) content.trailing.push_back(keycap(outcome));
        addTrailingSlot(content);
        return content;
      }
      // With errors off and no hovering, the error glyph, any enabled note and the slot images are
      // all that tell of the failure.
      case Kind::failed: {
        HUDBarContent content = row(HUDWaveState::error);
        if (errors_) content.text = HUDText{outcome.message(), Tone::primary};
        addNote(content.trailing, receipt);
        if (errors_ && outcome.action()) content.trailing.push_back(HUDItem::action(*outcome.action()));
        addTrailingSlot(content);
        return content;
      }
      case Kind::nothingHeard: {
        HUDBarContent content = row(HUDWaveState::nothing);
        if (enabled(E::receipt)) content.text = HUDText{outcome.title(), Tone::secondary};
        addTrailingSlot(content);
        return content;
      }
    }
    // Reached only by a kind that no case above handles; it gets the done glyph and leading image
    // without text.
    return row(HUDWaveState::done);
  }

  // Must stay the first member: the three flags below are initialised through enabled(), which
  // reads it, and members are initialised in declaration order.
  const HUDBarContent::Context& c_;
  const bool chip_;
  const bool buttons_;
  const bool errors_;
};

}  // namespace

// This factory and the two below fill just the one field that belongs to their kind.
HUDItem HUDItem::slot(HUDSlotSide side, std::string assetId) {
  HUDItem item(Kind::slot, std::move(assetId));
  item.side_ = side;
  return item;
}

HUDItem HUDItem::words(std::int64_t count) {
  HUDItem item(Kind::words);
  item.count_ = count;
  return item;
}

HUDItem HUDItem::action(OutcomeAction action) {
  HUDItem item(Kind::action);
  item.action_ = std::move(action);
  return item;
}

// The Resolver keeps a reference to the context and lives only for this statement.
HUDBarContent HUDBarContent::resolveItems(const Context& context) { return Resolver(context).resolve(); }

// Text, live words or one wide item on either side rules a vertical layout out. A recording with
// timer, cancel and stop passes; the same row with the model chip does not.
bool HUDBarContent::readsVertically() const {
  if (text || liveWords) return false;
  const auto wide = [](const HUDItem& item) {
    return item.kind() == HUDItem::Kind::modelChip || item.kind() == HUDItem::Kind::words ||
           item.kind() == HUDItem::Kind::action;
  };
  return std::none_of(leading.begin(), leading.end(), wide) && std::none_of(trailing.begin(), trailing.end(), wide);
}

}  // namespace stenor
