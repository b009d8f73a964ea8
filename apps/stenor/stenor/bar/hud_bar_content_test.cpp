/*
 * Feeds hand-built contexts to HUDBarContent::resolveItems() and compares the content that comes
 * back with expected values. Small builders start from a phase and a level, then fill the slots or
 * edit single fields, so a table row names little beyond what it is about. Three tables cover idle
 * and recording, processing, and outcomes, and expectContent() checks each row field by field.
 * Separate tests cover switches that override the level, readsVertically(), and equal results for
 * an equal context. No state passes from one test to another.
 */
#include "stenor/bar/hud_bar_content.h"

#include <functional>

#include <gtest/gtest.h>

namespace stenor {
namespace {

using Context = HUDBarContent::Context;
using E = HUDElement;
using Items = std::vector<HUDItem>;
using Level = HUDInteractionLevel;
using S = HUDWaveState;
using Tone = HUDText::Tone;

// The four ids differ, so an image taken from the wrong slot or the wrong state fails the
// comparison.
const std::string kLead(64, 'a');      // general image of the leading slot
const std::string kTrail(64, 'b');     // general image of the trailing slot
const std::string kListen(64, 'c');    // the leading slot's listening image
const std::string kMissing(64, 'd');   // a state image not in the library

// The other fields are fixed, the time included, so equal arguments build the same phase and no
// clock enters the tests.
DictationHUDPhase outcome(DictationOutcome o, std::optional<std::string> note = {}) {
  return DictationHUDPhase::outcome({1, "s", std::move(o), std::move(note), foundation::SystemTime{}});
}

// Whatever a row does not set keeps its Context default: not hovered, no warning, the pill rather
// than the island, not vertical, and an empty image library.
Context base(DictationHUDPhase phase, Level level = Level::standard) {
  Context c;
  c.phase = std::move(phase);
  c.appearance.level = level;
  return c;
}

// A context with both slots filled: the leading one has its own listening
// image and a state image missing from the library for errors.
Context withSlots(Context c) {
  c.appearance.leadingSlot.assetId = kLead;
  c.appearance.leadingSlot.states.listening = kListen;
  // An error must then show no leading image at all. Falling back to kLead would fail the rows
  // that expect only the trailing slot.
  c.appearance.leadingSlot.states.error = kMissing;
  // This slot has no state images here, so kTrail is expected in every state unless a row sets
  // one.
  c.appearance.trailingSlot.assetId = kTrail;
  c.assets = {kLead, kTrail, kListen};
  return c;
}

// Works on its own copy and returns it, so a change can be written inside a table initialiser
// without touching the context it started from.
Context edit(Context c, const std::function<void(Context&)>& change) {
  change(c);
  return c;
}

// The id is a parameter because recording expects kListen where the other states expect kLead.
HUDItem lead(const std::string& id = kLead) { return HUDItem::slot(HUDSlotSide::leading, id); }
HUDItem trail() { return HUDItem::slot(HUDSlotSide::trailing, kTrail); }

// Rows fill this by position: state, leading, text, trailing, then the flags. A row may stop early
// because the flags default to false. For example, a tail of "true, false, true" means collapsed
// and idleLine, with liveWords left off. A new field belongs at the end, or existing rows change
// meaning.
struct Expected {
  S state;
  Items leading;
  std::optional<HUDText> text;
  Items trailing;
  bool collapsed = false;
  bool liveWords = false;
  bool idleLine = false;
  bool warningSliver = false;
};

void expectContent(const HUDBarContent& got, const Expected& want) {
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.collapsed, want.collapsed);
  // The wave is not a column of its own: it must be hidden exactly when the bar is collapsed.
  EXPECT_EQ(got.showsWave, !want.collapsed);
  EXPECT_EQ(got.leading, want.leading);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.trailing, want.trailing);
  EXPECT_EQ(got.liveWords, want.liveWords);
  EXPECT_EQ(got.idleLine, want.idleLine);
  EXPECT_EQ(got.warningSliver, want.warningSliver);
  // Holds even for rows whose context is vertical, since resolveItems() may read that flag but
  // must not copy it to the result.
  EXPECT_FALSE(got.vertical);
}

// Rows come in two groups, idle and then recording. Most change one thing against a neighbour, so
// a failing row points at a single rule.
TEST(HUDBarContent, IdleAndRecording) {
  const HUDWarning warning{"Microphone unavailable", OutcomeAction::openMicrophoneSettings()};
  const auto hovered = [](Context& c) { c.hovered = true; };
  const struct {
    const char* name;
    Context context;
    Expected expected;
  } rows[] = {
      {"idle rests collapsed", base(DictationHUDPhase::idle()), {S::idle, {}, {}, {}, true}},
      {"idle with a warning marks the sliver", edit(base(DictationHUDPhase::idle()), [&](Context& c) {
         // Without hover the bar stays collapsed and idle; neither the warning's text nor its
         // action appears, only the warningSliver flag.
         c.warning = warning;
       }),
       {S::idle, {}, {}, {}, true, false, false, true}},
      {"idle line by switch", edit(withSlots(base(DictationHUDPhase::idle())), [](Context& c) {
         // Both slots are filled, yet no image is expected: a collapsed bar carries no items.
         c.appearance.elements.idleLine = true;
       }),
       {S::idle, {}, {}, {}, true, false, true}},
      {"hovered warning wins over start", edit(withSlots(base(DictationHUDPhase::idle())), [&](Context& c) {
         // Hovering alone would offer start. With a warning the state turns to error although the
         // phase is still idle, so the leading slot looks for its error image, which is not in the
         // library, and only the trailing image remains.
         c.hovered = true;
         c.warning = warning;
       }),
       {S::error, {}, HUDText{"Microphone unavailable", Tone::primary},
        {HUDItem::action(OutcomeAction::openMicrophoneSettings()), trail()}}},
      {"hovered warning without action", edit(base(DictationHUDPhase::idle()), [&](Context& c) {
         // The warning has no action, so the text stands alone and start must not come back in its
         // place.
         c.hovered = true;
         c.warning = HUDWarning{"Busy", std::nullopt};
       }),
       {S::error, {}, HUDText{"Busy", Tone::primary}, {}}},
      {"hovered shows start", edit(withSlots(base(DictationHUDPhase::idle())), hovered),
       {S::idle, {lead()}, {}, {HUDItem::start(), trail()}}},
      {"hint needs the shortcut switch", edit(base(DictationHUDPhase::idle(), Level::detailed), [](Context& c) {
         c.hovered = true;
         // The label arrives with the Option key symbol and is expected back spelled out as
         // "Alt+", so the hint's text is not the raw label. The hint goes before start.
         c.hotkey = HUDHotkeyHint{"\u2325Space", true};
       }),
       {S::idle, {}, {}, {HUDItem::hint("Alt+Space"), HUDItem::start()}}},
      {"no hint without a hot key", edit(base(DictationHUDPhase::idle(), Level::detailed), hovered),
       {S::idle, {}, {}, {HUDItem::start()}}},
      {"hover start switched off stays collapsed", edit(base(DictationHUDPhase::idle()), [](Context& c) {
         // With this switch off, hovering has nothing to open the bar for, so the result equals
         // the resting one.
         c.hovered = true;
         c.appearance.elements.hoverStart = false;
       }),
       {S::idle, {}, {}, {}, true}},
      {"recording at minimal", base(DictationHUDPhase::recording(), Level::minimal), {S::listening, {}, {}, {}}},
      {"recording at minimal with slots", withSlots(base(DictationHUDPhase::recording(), Level::minimal)),
       {S::listening, {lead(kListen)}, {}, {trail()}}},
      {"hover adds cancel and stop", edit(withSlots(base(DictationHUDPhase::recording(), Level::minimal)), hovered),
       {S::listening, {lead(kListen)}, {}, {trail(), HUDItem::cancel(), HUDItem::stop()}}},
      {"limit warning forces the timer", edit(base(DictationHUDPhase::recording(), Level::minimal), [](Context& c) {
         // The notice brings the timer in at a level that otherwise hides it. Its wording is not
         // shown: the expected text stays empty.
         c.limitWarning = "One minute left";
       }),
       {S::listening, {}, {}, {HUDItem::timer()}}},
      {"recording at detailed", base(DictationHUDPhase::recording(), Level::detailed),
       {S::listening, {}, {}, {HUDItem::timer(), HUDItem::modelChip(), HUDItem::cancel(), HUDItem::stop()}}},
      {"vertical pill drops the chip", edit(base(DictationHUDPhase::recording(), Level::detailed), [](Context& c) {
         // Only the chip goes. The timer and both buttons stay, which leaves content that
         // readsVertically() accepts.
         c.vertical = true;
       }),
       {S::listening, {}, {}, {HUDItem::timer(), HUDItem::cancel(), HUDItem::stop()}}},
      {"vertical island keeps the chip", edit(base(DictationHUDPhase::recording(), Level::detailed), [](Context& c) {
         c.vertical = true;
         // The vertical flag is still set, so this row proves that the chip is dropped for the
         // pill alone.
         c.island = true;
       }),
       {S::listening, {}, {}, {HUDItem::timer(), HUDItem::modelChip(), HUDItem::cancel(), HUDItem::stop()}}},
      {"live words only on the island", edit(base(DictationHUDPhase::recording()), [](Context& c) {
         // Live words need both this flag and the switch; the next row sets the switch without the
         // island and expects none.
         c.island = true;
         c.appearance.elements.liveWords = true;
       }),
       {S::listening, {}, {}, {HUDItem::cancel(), HUDItem::stop()}, false, true}},
      {"no live words in the pill", edit(base(DictationHUDPhase::recording()), [](Context& c) {
         c.appearance.elements.liveWords = true;
       }),
       {S::listening, {}, {}, {HUDItem::cancel(), HUDItem::stop()}}},
      {"buttons switched off", edit(base(DictationHUDPhase::recording()), [](Context& c) {
         // The standard level shows cancel and stop while recording; the switch removes both and
         // leaves just the wave.
         c.appearance.elements.buttons = false;
       }),
       {S::listening, {}, {}, {}}},
  };
  // The trace adds the row's name to a failure, which would otherwise point at the shared lines in
  // expectContent().
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectContent(HUDBarContent::resolveItems(row.context), row.expected);
  }
}

TEST(HUDBarContent, Processing) {
  // Stage words are plain strings. An empty or unknown one is expected to read as transcribing,
  // while "inserting" shares the cleaning state and its chip.
  const auto stage = [](const char* word, Level level = Level::standard) {
    return base(DictationHUDPhase::processing(word), level);
  };
  const struct {
    const char* name;
    Context context;
    Expected expected;
  } rows[] = {
      {"transcribing", stage("transcribing"), {S::transcribing, {}, {}, {}}},
      {"empty stage", stage(""), {S::transcribing, {}, {}, {}}},
      {"unknown stage", stage("warming"), {S::transcribing, {}, {}, {}}},
      {"cleaning at detailed shows the chip", stage("cleaning", Level::detailed),
       {S::cleaning, {}, {}, {HUDItem::modelChip()}}},
      {"inserting cleans", stage("inserting", Level::detailed), {S::cleaning, {}, {}, {HUDItem::modelChip()}}},
      {"no chip while transcribing", stage("transcribing", Level::detailed), {S::transcribing, {}, {}, {}}},
      {"hover adds cancel", edit(withSlots(stage("cleaning")), [](Context& c) { c.hovered = true; }),
       {S::cleaning, {lead()}, {}, {trail(), HUDItem::cancel()}}},
      {"busy notice replaces the chip", edit(withSlots(stage("cleaning", Level::detailed)), [](Context& c) {
         // The notice takes the chip's place as secondary text and also brings cancel without
         // hover; the same stage at the detailed level shows no cancel without the notice.
         c.busyNotice = "Still working on the last one";
       }),
       {S::cleaning, {lead()}, HUDText{"Still working on the last one", Tone::secondary},
        {trail(), HUDItem::cancel()}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectContent(HUDBarContent::resolveItems(row.context), row.expected);
  }
}

TEST(HUDBarContent, Outcomes) {
  // Shared by the failure rows, which expect the same action back as a button whenever the failure
  // text is shown.
  const auto action = OutcomeAction::useMicrophone("m2", "USB");
  // Hover has two effects below: it reveals the text for a missing target or a failure at the
  // minimal level, but does not bring up the receipt of a normal insertion.
  const auto hovered = [](Context& c) { c.hovered = true; };
  const HUDText inserted{"Inserted into Notes", Tone::primary};
  // The trailing order is fixed: word count, note, key cap or action, then the slot image. Items
  // are compared as ordered vectors, so a swap fails.
  const struct {
    const char* name;
    Context context;
    Expected expected;
  } rows[] = {
      {"inserted at standard", base(outcome(DictationOutcome::inserted("Notes", 3), "note")), {S::done, {}, {}, {}}},
      {"inserted at detailed", base(outcome(DictationOutcome::inserted("Notes", 3), "note"), Level::detailed),
       {S::done, {}, inserted, {HUDItem::words(3), HUDItem::note("note"), HUDItem::keycap("Ctrl+Z")}}},
      {"copied at detailed with slots", withSlots(base(outcome(DictationOutcome::copied(1)), Level::detailed)),
       {S::done, {lead()}, HUDText{"Copied", Tone::primary}, {HUDItem::words(1), HUDItem::keycap("Ctrl+V"), trail()}}},
      {"saved has no key cap", base(outcome(DictationOutcome::saved(2)), Level::detailed),
       {S::done, {}, HUDText{"Saved to history", Tone::primary}, {HUDItem::words(2)}}},
      {"hover does not raise the receipt", edit(base(outcome(DictationOutcome::inserted("Notes", 3))), hovered),
       {S::done, {}, {}, {}}},
      {"no target at minimal", base(outcome(DictationOutcome::copiedNoTarget(2)), Level::minimal),
       {S::done, {}, {}, {}}},
      {"no target hovered at minimal", edit(base(outcome(DictationOutcome::copiedNoTarget(2)), Level::minimal), hovered),
       {S::done, {}, HUDText{"Copied, no text field", Tone::primary}, {HUDItem::keycap("Ctrl+V")}}},
      {"no target at standard", base(outcome(DictationOutcome::copiedNoTarget(2))),
       {S::done, {}, HUDText{"Copied, no text field", Tone::primary}, {HUDItem::keycap("Ctrl+V")}}},
      {"no target at detailed", base(outcome(DictationOutcome::copiedNoTarget(2), "n"), Level::detailed),
       {S::done, {}, HUDText{"Copied, no text field", Tone::primary},
        {HUDItem::words(2), HUDItem::note("n"), HUDItem::keycap("Ctrl+V")}}},
      {"secure field has no word count", base(outcome(DictationOutcome::copiedSecureInput("Bank")), Level::detailed),
       {S::done, {}, HUDText{"Copied, secure field", Tone::primary}, {HUDItem::keycap("Ctrl+V")}}},
      {"failed at minimal shows only the glyph", base(outcome(DictationOutcome::failed("No mic", action)), Level::minimal),
       {S::error, {}, {}, {}}},
      {"failed at standard", base(outcome(DictationOutcome::failed("No mic", action))),
       {S::error, {}, HUDText{"No mic", Tone::primary}, {HUDItem::action(action)}}},
      {"failed hovered at minimal", edit(base(outcome(DictationOutcome::failed("No mic", std::nullopt)), Level::minimal),
                                         hovered),
       {S::error, {}, HUDText{"No mic", Tone::primary}, {}}},
      {"failed with note at detailed", base(outcome(DictationOutcome::failed("No mic", action), "n"), Level::detailed),
       {S::error, {}, HUDText{"No mic", Tone::primary}, {HUDItem::note("n"), HUDItem::action(action)}}},
      {"missing state image gives no image", withSlots(base(outcome(DictationOutcome::failed("x", std::nullopt)),
                                                            Level::minimal)),
       {S::error, {}, {}, {trail()}}},
      {"nothing heard at detailed", base(outcome(DictationOutcome::nothingHeard(), "n"), Level::detailed),
       {S::nothing, {}, HUDText{"Nothing heard", Tone::secondary}, {}}},
      {"nothing heard uses the idle image", edit(withSlots(base(outcome(DictationOutcome::nothingHeard()))),
                                                 [](Context& c) { c.appearance.trailingSlot.states.idle = kLead; }),
       {S::nothing, {lead()}, {}, {HUDItem::slot(HUDSlotSide::trailing, kLead)}}},
  };
  // Every row runs even after one fails, because the checks inside are EXPECT and not ASSERT.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectContent(HUDBarContent::resolveItems(row.context), row.expected);
  }
}

// Checks both directions: a switch can add what the minimal level hides and remove what the
// detailed level shows.
TEST(HUDBarContent, ElementSwitchesOverrideTheLevel) {
  Context c = base(outcome(DictationOutcome::inserted("Notes", 3)), Level::minimal);
  c.appearance.elements.receipt = true;
  c.appearance.elements.undoHint = true;
  expectContent(HUDBarContent::resolveItems(c),
                {S::done, {}, HUDText{"Inserted into Notes", Tone::primary}, {HUDItem::keycap("Ctrl+Z")}});
  c.appearance.level = Level::detailed;
  // Resets the switches first. Otherwise undoHint would still be on from the first half, and the
  // key cap would not prove that the detailed level shows it by itself.
  c.appearance.elements = {};
  c.appearance.elements.wordCount = false;
  c.appearance.elements.receipt = false;
  expectContent(HUDBarContent::resolveItems(c), {S::done, {}, {}, {HUDItem::keycap("Ctrl+Z")}});
}

// Most cases go through resolveItems(), so they check which contexts give content that fits a
// vertical bar, not just the predicate.
TEST(HUDBarContent, ReadsVertically) {
  const auto reads = [](const Context& c) { return HUDBarContent::resolveItems(c).readsVertically(); };
  EXPECT_TRUE(reads(base(DictationHUDPhase::recording(), Level::minimal)));
  EXPECT_TRUE(reads(withSlots(base(DictationHUDPhase::recording()))));
  EXPECT_FALSE(reads(base(DictationHUDPhase::recording(), Level::detailed)));  // model chip
  EXPECT_FALSE(reads(base(outcome(DictationOutcome::copiedNoTarget(2)))));      // text
  // The minimal level leaves out the receipt text, so the word count is the only thing that can
  // make this false.
  Context words = base(outcome(DictationOutcome::copied(2)), Level::minimal);
  words.appearance.elements.wordCount = true;
  EXPECT_FALSE(reads(words));
  Context action = base(DictationHUDPhase::idle());
  action.hovered = true;
  action.warning = HUDWarning{"", OutcomeAction::restartVantle()};
  EXPECT_FALSE(reads(action));  // text and action
  // Built by hand because the warning above brings text as well, which would hide a missing check
  // for the action button.
  HUDBarContent onlyAction;
  onlyAction.trailing = {HUDItem::action(OutcomeAction::restartVantle())};
  EXPECT_FALSE(onlyAction.readsVertically());
  // The minimal level has no chip and recording has no text, so only the live words can cause the
  // refusal.
  Context live = base(DictationHUDPhase::recording(), Level::minimal);
  live.island = true;
  live.appearance.elements.liveWords = true;
  EXPECT_FALSE(reads(live));
}

// Relies on the defaulted comparison, which covers every field. The context is a rich one, with
// slots, text, a note and a word count, so that many fields are filled.
TEST(HUDBarContent, SameContextSameContent) {
  const Context c = withSlots(base(outcome(DictationOutcome::inserted("Notes", 3), "n"), Level::detailed));
  EXPECT_EQ(HUDBarContent::resolveItems(c), HUDBarContent::resolveItems(c));
}

}  // namespace
}  // namespace stenor
