/*
 * Checks, row by row, the sentences a phase speaks, the rule for announcing a change, phase
 * equality, and the titles and sentences of the outcomes themselves. The receipts come from one
 * helper, so that tests vary the id, the outcome and the note and nothing else by accident. The
 * loops use EXPECT with a trace per row, so one failing row is named and the later rows still run.
 */
#include "stenor/bar/dictation_hud_phase.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

// The second member and the time are fixed, so receipts built from equal arguments compare equal,
// and a test can copy one and change a single member.
DictationReceipt receipt(std::int64_t id, DictationOutcome outcome, std::optional<std::string> note = {}) {
  return {id, "s-1", std::move(outcome), std::move(note), foundation::SystemTime(std::chrono::seconds(1'700'000'000))};
}

// Idle must give no sentence at all, which nullopt tells apart from an empty one. The stage words
// "" and "warming" have no label of their own and fall back to "Transcribing." A note follows the
// outcome's sentence after one space, and of the two useMicrophone arguments only "USB" is spoken.
TEST(DictationHUDPhase, Announcements) {
  const struct {
    DictationHUDPhase phase;
    std::optional<std::string> expected;
  } rows[] = {
      {DictationHUDPhase::idle(), std::nullopt},
      {DictationHUDPhase::recording(), "Listening."},
      {DictationHUDPhase::processing("cleaning"), "Cleaning up."},
      {DictationHUDPhase::processing("inserting"), "Inserting."},
      {DictationHUDPhase::processing("transcribing"), "Transcribing."},
      {DictationHUDPhase::processing(""), "Transcribing."},
      {DictationHUDPhase::processing("warming"), "Transcribing."},
      {DictationHUDPhase::outcome(receipt(1, DictationOutcome::inserted("Notes", 1))), "Inserted 1 word into Notes."},
      {DictationHUDPhase::outcome(receipt(2, DictationOutcome::inserted("Notes", 3), "Cleanup fell back.")),
       "Inserted 3 words into Notes. Cleanup fell back."},
      {DictationHUDPhase::outcome(receipt(3, DictationOutcome::failed("Microphone lost",
                                                                      OutcomeAction::useMicrophone("m2", "USB")))),
       "Microphone lost. Use USB is available."},
      {DictationHUDPhase::outcome(receipt(4, DictationOutcome::nothingHeard())), "Nothing heard."},
  };
  for (const auto& row : rows) {
    // The idle row has no sentence to print, so its trace reads "(none)".
    SCOPED_TRACE(row.expected.value_or("(none)"));
    EXPECT_EQ(row.phase.announcement(), row.expected);
  }
}

TEST(DictationHUDPhase, AnnouncesOnlyChangesUsersWouldHear) {
  const auto inserted = receipt(7, DictationOutcome::inserted("Mail", 2));
  // A copy keeps id 7, so the note is the only difference between the two receipts.
  auto sameIdNewNote = inserted;
  sameIdNewNote.note = "Later note";
  const struct {
    const char* name;
    // The new phase comes first, the reverse of the row names: "transcribing to cleaning" lists
    // cleaning, then transcribing.
    DictationHUDPhase to, from;
    bool announces;
  } rows[] = {
      {"idle to idle", DictationHUDPhase::idle(), DictationHUDPhase::idle(), false},
      {"recording to recording", DictationHUDPhase::recording(), DictationHUDPhase::recording(), false},
      {"idle to recording", DictationHUDPhase::recording(), DictationHUDPhase::idle(), true},
      {"recording to idle", DictationHUDPhase::idle(), DictationHUDPhase::recording(), true},
      {"transcribing to empty stage", DictationHUDPhase::processing(""), DictationHUDPhase::processing("transcribing"),
       false},
      {"transcribing to unknown word", DictationHUDPhase::processing("loading"),
       DictationHUDPhase::processing("transcribing"), false},
      {"transcribing to cleaning", DictationHUDPhase::processing("cleaning"),
       DictationHUDPhase::processing("transcribing"), true},
      {"same receipt id, new note", DictationHUDPhase::outcome(sameIdNewNote), DictationHUDPhase::outcome(inserted),
       false},
      {"new receipt id", DictationHUDPhase::outcome(receipt(8, DictationOutcome::inserted("Mail", 2))),
       DictationHUDPhase::outcome(inserted), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.to.announcesDifferently(row.from), row.announces);
  }
}

// Equality is stricter than the announcement rule: "transcribing" and "" share a spoken label yet
// are unequal phases, and receipts that share id 7 still differ by their note or their time.
TEST(DictationHUDPhase, EqualityComparesStagesAndWholeReceipts) {
  const auto a = receipt(7, DictationOutcome::copied(2));
  auto noted = a;
  noted.note = "n";
  auto later = a;
  later.createdAt += std::chrono::seconds(1);
  EXPECT_EQ(DictationHUDPhase::processing("cleaning"), DictationHUDPhase::processing("cleaning"));
  EXPECT_NE(DictationHUDPhase::processing("transcribing"), DictationHUDPhase::processing(""));
  EXPECT_EQ(DictationHUDPhase::outcome(a), DictationHUDPhase::outcome(a));
  EXPECT_NE(DictationHUDPhase::outcome(a), DictationHUDPhase::outcome(noted));
  EXPECT_NE(DictationHUDPhase::outcome(a), DictationHUDPhase::outcome(later));
  // Both hold an empty stage and no receipt, so the kind alone separates them.
  EXPECT_NE(DictationHUDPhase::idle(), DictationHUDPhase::recording());
}

// The word count shows in the sentence and not in the title, and 0 takes the plural. A failure
// without an action is spoken exactly as its message, with no full stop added; with
// allowAccessibility, "No access" becomes "No access. Allow is available."
TEST(DictationOutcome, TitlesAndAnnouncements) {
  const struct {
    DictationOutcome outcome;
    const char* title;
    const char* announcement;
  } rows[] = {
      {DictationOutcome::inserted("Notes", 0), "Inserted into Notes", "Inserted 0 words into Notes."},
      {DictationOutcome::inserted("Notes", 1), "Inserted into Notes", "Inserted 1 word into Notes."},
      {DictationOutcome::copied(4), "Copied", "Copied to the clipboard."},
      {DictationOutcome::copiedNoTarget(4), "Copied, no text field",
       "No text field was focused. Copied; press Ctrl+V to paste."},
      {DictationOutcome::copiedSecureInput(std::nullopt), "Copied, secure field",
       "A secure field is focused. Copied; press Ctrl+V to paste."},
      {DictationOutcome::saved(4), "Saved to history", "Saved to history."},
      {DictationOutcome::failed("No microphone", std::nullopt), "No microphone", "No microphone"},
      {DictationOutcome::failed("No access", OutcomeAction::allowAccessibility()), "No access",
       "No access. Allow is available."},
      {DictationOutcome::nothingHeard(), "Nothing heard", "Nothing heard."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    // title() returns a std::string, so comparing it with the table's const char* compares
    // characters, not addresses.
    EXPECT_EQ(row.outcome.title(), row.title);
    EXPECT_EQ(row.outcome.announcement(), row.announcement);
  }
}

}  // namespace
}  // namespace stenor
