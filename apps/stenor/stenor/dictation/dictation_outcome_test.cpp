/*
 * Checks the word counter, the action ids, JSON and hashing, and the receipt's JSON and equality.
 * Most tests are tables whose rows pair an input with its full expected result, so an extra or
 * missing JSON member fails as surely as a wrong value. Values are built through the public
 * factories, which means the receipt rows also exercise the titles, kind words and key caps behind
 * them.
 */
#include "stenor/dictation/dictation_outcome.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;

TEST(DictationOutcome, WordsAreCountedByWordBoundariesSkippingSpacesAndPunctuation) {
  struct Row {
    const char* text;
    std::int64_t words;
  };
  // The rows cover the edges of word segmentation: an apostrophe or a decimal point inside a word
  // does not split it, a free-standing "--" adds nothing, non-ASCII letters belong to their word,
  // and a line break separates words as a space does.
  for (const Row& row : std::vector<Row>{{"", 0},
                                         {"  ,.  !? ", 0},
                                         {"hello", 1},
                                         {"Hello, world.", 2},
                                         {"don't stop -- now", 3},
                                         {"3.14 is pi", 3},
                                         {"Grüße aus Köln", 3},
                                         {"line one\nline two", 4}}) {
    // The trace prints the row's text when an expectation fails, since the loop shares one line
    // for all rows.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(DictationOutcome::wordCount(row.text), row.words);
  }
}

TEST(OutcomeAction, IdsAndJsonNameTheActionAndOnlyUseMicrophoneCarriesItsDevice) {
  struct Row {
    OutcomeAction action;
    JSONValue json;
  };
  // The first two rows have the same title and differ only by id. In the microphone row "id" names
  // the action, while "usb-7" appears under "deviceId".
  const std::vector<Row> rows{
      {OutcomeAction::allowAccessibility(), JSONObject{{"id", "allow-accessibility"}, {"title", "Allow"}}},
      {OutcomeAction::openMicrophoneSettings(), JSONObject{{"id", "open-microphone-settings"}, {"title", "Allow"}}},
      {OutcomeAction::useMicrophone("usb-7", "USB Mic"),
       JSONObject{{"id", "use-microphone"}, {"title", "Use USB Mic"}, {"deviceId", "usb-7"}}},
      {OutcomeAction::openVantle(), JSONObject{{"id", "open-vantle"}, {"title", "Open Vantle"}}},
      {OutcomeAction::restartVantle(), JSONObject{{"id", "restart-vantle"}, {"title", "Restart"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action.id());
    EXPECT_EQ(row.action.json(), row.json);
  }
}

TEST(OutcomeAction, EqualActionsHashAlikeAndTheDeviceTellsMicrophonesApart) {
  const std::hash<OutcomeAction> hash;
  // The two sides are separate objects, so this shows that the hash depends on the contents.
  EXPECT_EQ(hash(OutcomeAction::useMicrophone("a", "A")), hash(OutcomeAction::useMicrophone("a", "A")));
  // The three microphones differ in id, in name or in both, so each field has to take part in
  // equality for all of them to survive in the set.
  std::unordered_set<OutcomeAction> set{OutcomeAction::useMicrophone("a", "A"), OutcomeAction::useMicrophone("a", "B"),
                                        OutcomeAction::useMicrophone("b", "A"), OutcomeAction::openVantle(),
                                        OutcomeAction::allowAccessibility(), OutcomeAction::openMicrophoneSettings()};
  // A set drops equal elements, not merely those with colliding hashes, so a size of 6 proves that
  // all six actions are unequal.
  EXPECT_EQ(set.size(), 6u);
  EXPECT_EQ(set.count(OutcomeAction::useMicrophone("a", "B")), 1u);
  // The hash starts from the kind and never reads the title, which is why these two can differ.
  EXPECT_NE(hash(OutcomeAction::allowAccessibility()), hash(OutcomeAction::openMicrophoneSettings()))
      << "the same title, different cases";
}

TEST(DictationReceipt, JsonHasItsTenMembersWithAbsentValuesAsNull) {
  // The 750 milliseconds are there on purpose: the rows expect 09:30:12Z, so the fraction must be
  // cut off and not rounded up to 13.
  const auto at = foundation::parseISO8601("2025-03-01T09:30:12.750Z").value();
  struct Row {
    const char* name;
    DictationReceipt receipt;
    JSONValue json;
  };
  // Fields a row does not name keep their defaults, so a missing sessionId or note is expected as
  // null. The failed row is the one with an action object, and its words and keycap are null. The
  // secure-field row has a key cap but neither an application nor a word count.
  const std::vector<Row> rows{
      {"inserted",
       {.id = 3, .sessionId = "s-1", .outcome = DictationOutcome::inserted("Editor", 1), .note = "fast", .createdAt = at},
       JSONObject{{"id", 3}, {"kind", "inserted"}, {"title", "Inserted into Editor"}, {"sessionId", "s-1"},
                  {"appName", "Editor"}, {"words", 1}, {"keycap", "⌘Z"}, {"action", nullptr}, {"note", "fast"},
                  {"createdAt", "2025-03-01T09:30:12Z"}}},
      {"secure field without an application",
       {.id = 4, .outcome = DictationOutcome::copiedSecureInput(std::nullopt), .createdAt = at},
       JSONObject{{"id", 4}, {"kind", "copiedSecureInput"}, {"title", "Copied, secure field"}, {"sessionId", nullptr},
                  {"appName", nullptr}, {"words", nullptr}, {"keycap", "⌘V"}, {"action", nullptr}, {"note", nullptr},
                  {"createdAt", "2025-03-01T09:30:12Z"}}},
      {"copied without a target",
       {.id = 5, .outcome = DictationOutcome::copiedNoTarget(7), .createdAt = at},
       JSONObject{{"id", 5}, {"kind", "copiedNoTarget"}, {"title", "Copied, no text field"}, {"sessionId", nullptr},
                  {"appName", nullptr}, {"words", 7}, {"keycap", "⌘V"}, {"action", nullptr}, {"note", nullptr},
                  {"createdAt", "2025-03-01T09:30:12Z"}}},
      {"failed with an action",
       {.id = 6,
        .outcome = DictationOutcome::failed("USB Mic disconnected", OutcomeAction::useMicrophone("m-2", "Laptop")),
        .createdAt = at},
       JSONObject{{"id", 6}, {"kind", "failed"}, {"title", "USB Mic disconnected"}, {"sessionId", nullptr},
                  {"appName", nullptr}, {"words", nullptr}, {"keycap", nullptr},
                  {"action", JSONObject{{"id", "use-microphone"}, {"title", "Use Laptop"}, {"deviceId", "m-2"}}},
                  {"note", nullptr}, {"createdAt", "2025-03-01T09:30:12Z"}}},
      {"nothing heard",
       {.id = 7, .sessionId = "s-2", .outcome = DictationOutcome::nothingHeard(), .createdAt = at},
       JSONObject{{"id", 7}, {"kind", "nothingHeard"}, {"title", "Nothing heard"}, {"sessionId", "s-2"},
                  {"appName", nullptr}, {"words", nullptr}, {"keycap", nullptr}, {"action", nullptr},
                  {"note", nullptr}, {"createdAt", "2025-03-01T09:30:12Z"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.receipt.json(), row.json);
  }
}

TEST(DictationReceipt, ReceiptsThatDifferOnlyInTheirTimeAreNotEqual) {
  const auto at = foundation::parseISO8601("2025-03-01T09:30:12Z").value();
  const DictationReceipt first{.id = 1, .outcome = DictationOutcome::saved(2), .createdAt = at};
  DictationReceipt second = first;
  EXPECT_EQ(first, second);
  // One millisecond vanishes in the JSON, which holds whole seconds, yet equality compares the
  // stored time and must still notice it.
  second.createdAt += std::chrono::milliseconds(1);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace stenor
