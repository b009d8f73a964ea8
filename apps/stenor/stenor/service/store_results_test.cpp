// The store-backed method results against real SQLite files: what each
// builder answers without a store, with a store it cannot open, and with a
// working one.
#include "stenor/service/store_results.h"

#include <gtest/gtest.h>

#include "stenor/service/contract_test_support.h"
#include "stenor/store/store_test_support.h"
#include "support/json_printing.h"

namespace stenor {
namespace {

using Builder = std::function<JSONValue(const StoreLocation&)>;

// A builder with its sample arguments already bound, leaving the store location as its only input.
// The same row can then be run without a store and with a broken one.
struct BuilderRow {
  std::string name;
  Builder build;
  // Compared as the whole message.
  std::string unconfigured;
  // Compared only with the start of the message, since the words after it come from the failure
  // itself.
  std::string failurePrefix;
  // Expected in both refusals: the id passed in, a fixed word, or null where there is no id.
  JSONValue recordId;
};

// Neither id has to exist in a store: the rows using them are run only where no store can be
// opened, so the operation is never reached.
const std::optional<std::string> kEntry = std::string("vocab-dorvi");
const std::optional<std::string> kSession = std::string("s-1");

// One row for each builder that answers through withStore, with an extra row for a missing id. A
// new builder of that shape needs a row here to be covered by the two tests that loop over them.
std::vector<BuilderRow> standardBuilders() {
  return {
      {"setVocabularyEnabled", [](const StoreLocation& db) { return setVocabularyEnabledValue(db, kEntry, true); },
       "Local vocabulary store is not configured.", "Vocabulary entry could not be changed: ", "vocab-dorvi"},
      {"setVocabularyEnabled without id",
       [](const StoreLocation& db) { return setVocabularyEnabledValue(db, std::nullopt, true); },
       "Local vocabulary store is not configured.", "Vocabulary entry could not be changed: ", nullptr},
      {"deleteVocabulary", [](const StoreLocation& db) { return deleteVocabularyValue(db, kEntry); },
       "Local vocabulary store is not configured.", "Vocabulary entry could not be deleted: ", "vocab-dorvi"},
      {"upsertVocabulary", [](const StoreLocation& db) { return upsertVocabularyValue(db, "Dorvi", {"dorvy"}); },
       "Local vocabulary store is not configured.", "Vocabulary entry could not be saved: ", nullptr},
      {"setModelPreset",
       [](const StoreLocation& db) {
         // Task, preset and model differ, so the expected "parakeet" shows that the record id
         // comes from the model and not from "asr" or "fast".
         return setModelPresetValue(db, "asr", "fast", "parakeet", std::nullopt, std::nullopt, std::nullopt);
       },
       "Local model preset store is not configured.", "Model preset could not be saved: ", "parakeet"},
      {"previewDelete", [](const StoreLocation& db) { return previewDeleteValue(db, kSession, false); },
       "Local data store is not configured.", "Local delete preview failed: ", "s-1"},
      {"deleteSession", [](const StoreLocation& db) { return deleteSessionValue(db, kSession, true); },
       "Local data store is not configured.", "Local delete failed: ", "s-1"},
      {"applyAudioRetention", [](const StoreLocation& db) { return applyAudioRetentionValue(db); },
       "Local data store is not configured.", "Local audio retention failed: ", "audio-retention"},
      {"previewClearHistory", [](const StoreLocation& db) { return previewClearHistoryValue(db, false); },
       "Local data store is not configured.", "Local clear-history preview failed: ", "clear-history"},
      {"clearHistory", [](const StoreLocation& db) { return clearHistoryValue(db, false); },
       "Local data store is not configured.", "Local clear-history failed: ", "clear-history"},
  };
}

class StoreResultsTest : public testing_support::StoreTest {
 protected:
  // A store location under a plain file: opening fails with ENOTDIR, as root too.
  StoreLocation brokenStore() {
    // "plain" is a regular file, so the path below it can be neither opened nor created.
    support::writeText(tempHome.root() / "plain", "x");
    return tempHome.root() / "plain" / "vantle.sqlite3";
  }
  StoreLocation goodStore() {
    store();  // create and migrate it
    // Closed before the path is handed out, so the builder under test opens the file itself and
    // does not work beside the fixture's own connection.
    closeStore();
    return dbPath();
  }
  // Stores a meeting with one turn and leaves the store closed. The names made from `sid` matter
  // to later tests: "m-1" gives the turn "m-1-turn-0", which the citations use, and its speaker S1
  // is addressed as "m-1-S1" when relabelled.
  void saveMeeting(const std::string& sid) {
    store().saveMeetingSession(sid, "Design review", "/audio/" + sid + ".wav", "", "We met.", std::nullopt,
                               std::string("aurelo"), std::nullopt, "microphone", MeetingDiarizationResult{12},
                               {{sid + "-turn-0", "S1", "Ana", "hello there", 0, 900, 0.9, false}});
    closeStore();
  }
};

TEST_F(StoreResultsTest, WithoutAStoreEachBuilderRefuses) {
  for (const auto& row : standardBuilders()) {
    SCOPED_TRACE(row.name);
    // The whole object is compared, so an additional key would fail as well as a wrong value.
    EXPECT_EQ(row.build(std::nullopt),
              (JSONValue(JSONObject{{"status", "blocked"}, {"message", row.unconfigured}, {"recordId", row.recordId}})));
  }
}

TEST_F(StoreResultsTest, AStoreThatCannotOpenIsReportedWithTheBuildersPrefix) {
  const StoreLocation broken = brokenStore();
  for (const auto& row : standardBuilders()) {
    SCOPED_TRACE(row.name);
    JSONValue result = row.build(broken);
    const JSONObject& o = *result.asObject();
    EXPECT_EQ(o.at("status"), JSONValue("blocked"));
    EXPECT_EQ(o.at("recordId"), row.recordId);
    const std::string message = *o.at("message").asString();
    // rfind with position 0 can match only at the very start, so the result is 0 exactly when the
    // message begins with the prefix, and npos otherwise.
    EXPECT_EQ(message.rfind(row.failurePrefix, 0), 0u) << message;
    // Catches a builder that reports the bare prefix and drops the reason.
    EXPECT_GT(message.size(), row.failurePrefix.size()) << "the failure's own words follow the prefix";
  }
}

// Adds, lists, disables and deletes one entry. Each call opens the store anew, so each step sees
// only what the one before it left in the file.
TEST_F(StoreResultsTest, WorkingStorePassesTheStoresOwnResult) {
  const StoreLocation db = goodStore();
  JSONValue saved = upsertVocabularyValue(db, "Dorvi", {"dorvy", "  door V "});
  // Only "blocked" is ruled out, because the status of a success is the store's own choice and
  // withStore passes it on unchanged.
  EXPECT_NE(*saved.member("status"), JSONValue("blocked"));
  JSONValue rows = vocabularyRowsValue(db, [](LocalStore& s, std::int64_t limit) { return s.vocabularyRows(limit); });
  // An ASSERT, because front() on an empty array below would be undefined behaviour.
  ASSERT_EQ(rows.asArray()->size(), 1u);
  const JSONValue& row = rows.asArray()->front();
  EXPECT_EQ(*row.member("phrase"), JSONValue("Dorvi"));
  // The id is read from the listed row, since the caller gave only a phrase and aliases.
  const std::string id = *row.member("id")->asString();
  EXPECT_NE(*setVocabularyEnabledValue(db, id, false).member("status"), JSONValue("blocked"));
  EXPECT_EQ(*vocabularyRowsValue(db, [](LocalStore& s, std::int64_t l) { return s.vocabularyRows(l); })
                 .asArray()
                 ->front()
                 .member("enabled"),
            JSONValue(false));
  EXPECT_NE(*deleteVocabularyValue(db, id).member("status"), JSONValue("blocked"));
  EXPECT_TRUE(vocabularyRowsValue(db, [](LocalStore& s, std::int64_t l) { return s.vocabularyRows(l); })
                  .asArray()
                  ->empty());
}

TEST_F(StoreResultsTest, ListsAreEmptyWithoutAStoreOrWhenItFails) {
  const StoreRowReader models = [](LocalStore& s, std::int64_t limit) { return s.modelRows(limit); };
  EXPECT_EQ(vocabularyRowsValue(std::nullopt, models), JSONValue(JSONArray{}));
  EXPECT_EQ(vocabularyRowsValue(brokenStore(), models), JSONValue(JSONArray{}));
  // Starts at 0, so the test also fails if the reader is never called.
  std::int64_t askedLimit = 0;
  // Needs a store that opens, as the reader is not reached otherwise. The result is of no
  // interest, only the limit passed in.
  vocabularyRowsValue(goodStore(), [&](LocalStore&, std::int64_t limit) {
    askedLimit = limit;
    return JSONArray{};
  });
  EXPECT_EQ(askedLimit, 200);
}

TEST_F(StoreResultsTest, LocalDataSummaryFallsBackWithTheReason) {
  JSONValue none = localDataSummaryValue(std::nullopt);
  EXPECT_EQ(none, localDataSummaryFallback("~/.local/share/Vantle", std::nullopt));
  // Five counts, the storage path and the retention word make seven keys; an eighth would be
  // "lastError", which must be absent here.
  EXPECT_EQ(none.asObject()->size(), 7u);
  EXPECT_EQ(none.member("lastError"), nullptr);

  const StoreLocation broken = brokenStore();
  JSONValue failed = localDataSummaryValue(broken);
  // A failure names the configured path, not the default one used when no store is set.
  EXPECT_EQ(*failed.member("storage"), JSONValue(broken->string()));
  ASSERT_NE(failed.member("lastError"), nullptr);
  EXPECT_EQ(*failed.member("activeSessionCount"), JSONValue(0));

  const StoreLocation db = goodStore();
  EXPECT_EQ(*localDataSummaryValue(db).member("storage"), JSONValue(db->string()));
  EXPECT_EQ(localDataSummaryValue(db).member("lastError"), nullptr);
}

TEST_F(StoreResultsTest, MeetingReviewOrItsPlaceholder) {
  saveMeeting("m-1");
  const StoreLocation db = dbPath();
  // "m-1" is stored, yet an unknown id does not fall back to it.
  EXPECT_EQ(meetingReviewValue(db, std::string("unknown")), meetingReviewFallback());
  EXPECT_EQ(meetingReviewValue(std::nullopt, std::nullopt), meetingReviewFallback());
  EXPECT_EQ(meetingReviewValue(brokenStore(), std::nullopt), meetingReviewFallback());
  // Without an id the latest meeting answers.
  EXPECT_EQ(*meetingReviewValue(db, std::nullopt).member("id"), JSONValue("m-1"));
  EXPECT_EQ(*meetingReviewFallback().member("title"), JSONValue("No local meeting loaded"));
}

TEST_F(StoreResultsTest, RelabelNeedsAllThreeNames) {
  saveMeeting("m-1");
  const StoreLocation db = dbPath();
  const JSONValue required(
      JSONObject{{"status", "blocked"}, {"message", "Meeting, speaker, and display name are required."}, {"recordId", nullptr}});
  // The store works and both ids are given, so the missing display name alone causes the refusal.
  EXPECT_EQ(relabelMeetingSpeakerValue(db, "m-1", "m-1-S1", std::nullopt), required);
  // A missing store is refused with the same words as a missing name.
  EXPECT_EQ(relabelMeetingSpeakerValue(std::nullopt, "m-1", "m-1-S1", "Anna"), required);
  JSONValue saved = relabelMeetingSpeakerValue(db, "m-1", "m-1-S1", "Anna");
  EXPECT_EQ(*saved.member("status"), JSONValue("saved"));
  EXPECT_EQ(*saved.member("message"), JSONValue("Speaker name updated locally."));
  EXPECT_EQ(*saved.member("recordId"), JSONValue("m-1"));
  // The answer allows a null review, so the kind is checked to show that the relabelled meeting
  // came back.
  EXPECT_EQ(saved.member("review")->kind(), JSONValue::Kind::object);
}

TEST_F(StoreResultsTest, ExportWritesMarkdownUnlessToldOtherwise) {
  saveMeeting("m-1");
  const StoreLocation db = dbPath();
  EXPECT_EQ(*exportMeetingReviewValue(db, std::nullopt, std::nullopt).member("message"),
            JSONValue("A meeting is required for export."));
  JSONValue exported = exportMeetingReviewValue(db, "m-1", std::nullopt);
  // Stops here on failure, because a blocked answer has no "localPath" and the next line
  // dereferences it.
  ASSERT_EQ(*exported.member("status"), JSONValue("saved")) << foundation::writeJSON(exported);
  const std::string path = *exported.member("localPath")->asString();
  EXPECT_EQ(fs::path(path).extension(), ".md");
  EXPECT_TRUE(fs::exists(path));
  // The store opens but does not hold this meeting, so the refusal comes from the store's
  // exception. The record id is still the one asked for, unlike the null given when no id was
  // passed.
  JSONValue unknown = exportMeetingReviewValue(db, "missing", std::nullopt);
  EXPECT_EQ(*unknown.member("status"), JSONValue("blocked"));
  EXPECT_EQ(*unknown.member("recordId"), JSONValue("missing"));
}

TEST_F(StoreResultsTest, SaveMeetingReviewNeedsCompleteNotes) {
  saveMeeting("m-1");
  const StoreLocation db = dbPath();
  // Names the turn that saveMeeting stored for "m-1".
  const JSONObject citations{{"summary", JSONArray{"m-1-turn-0"}}};
  const std::string incomplete = "Complete meeting notes and runtime metadata are required.";
  // Each row spoils one item and keeps the rest valid, so the refusal can be put down to that
  // item. " \n " counts as blank because it is trimmed to "" before the test.
  struct Row {
    std::string name;
    std::optional<std::string> summary;
    JSONObject citations;
  } rows[] = {{"blank summary", std::string(" \n "), citations},
              {"no summary", std::nullopt, citations},
              {"no citations", std::string("Agreed."), JSONObject{}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(*saveMeetingReviewValue(db, "m-1", row.summary, {}, {}, {}, "qwen", "llama.cpp", row.citations)
                   .member("message"),
              JSONValue(incomplete));
  }
  // The missing store is tested before completeness, so it has its own message.
  EXPECT_EQ(*saveMeetingReviewValue(std::nullopt, "m-1", "x", {}, {}, {}, "q", "r", citations).member("message"),
            JSONValue("Local meeting storage is unavailable."));
  // The padding shows that values are trimmed first: the meeting is found under "m-1", not " m-1
  // ". The two empty lists show that action items and open questions are optional.
  JSONValue saved =
      saveMeetingReviewValue(db, " m-1 ", " Agreed. ", {"Ship it"}, {}, {}, " qwen ", "llama.cpp", citations);
  ASSERT_EQ(*saved.member("status"), JSONValue("saved")) << foundation::writeJSON(saved);
  EXPECT_EQ(*saved.member("recordId"), JSONValue("m-1"));
  EXPECT_EQ(*saved.member("message"), JSONValue("Generated meeting notes saved locally."));
}

TEST_F(StoreResultsTest, RecoverLatestFallsBackToTheStoresNewestDictation) {
  contract_testing::ScriptedRuntime runtime;
  // Copied before any call, to compare against later. The scripted answer has to be one that
  // recoverLatestValue passes over, or the store's dictation further down would never be reached.
  const JSONValue nothing = runtime.recoverAnswer;
  // Nothing anywhere: the runtime's answer, and the runtime unchanged.
  EXPECT_EQ(recoverLatestValue(goodStore(), runtime), nothing);
  EXPECT_EQ(recoverLatestValue(std::nullopt, runtime), nothing);
  // A store that cannot be opened is not reported at all: the runtime's own answer is returned.
  EXPECT_EQ(recoverLatestValue(brokenStore(), runtime), nothing);
  // Still "ready" after all three calls, which shows that no recovered text was handed to the
  // runtime.
  EXPECT_EQ(runtime.trayState_, "ready");

  // The session has both raw and cleaned words, so the expected answer below also shows which of
  // the two is recovered: the cleaned ones.
  store().saveDictationSession("d-1", "/audio/d-1.wav", "raw words", std::string("Clean words."), std::nullopt,
                               std::nullopt, std::nullopt, "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
  closeStore();
  const JSONValue recovered(JSONObject{{"status", "prepared"},
                                       {"message", "Latest persisted dictation is recoverable."},
                                       {"recordId", "latest-persisted-dictation"},
                                       {"latestText", "Clean words."}});
  EXPECT_EQ(recoverLatestValue(dbPath(), runtime), recovered);
  // These three checks show that the runtime was given the text and the same answer the caller
  // received, not just that the answer was returned.
  EXPECT_EQ(runtime.trayState_, "recoverable");
  EXPECT_EQ(runtime.latestText_, "Clean words.");
  EXPECT_EQ(runtime.latestResult_, recovered);

  // The runtime's own recoverable text comes first.
  runtime.recoverAnswer = JSONObject{{"status", "prepared"}, {"message", "kept"}, {"recordId", "recover-latest"}};
  // The dictation "d-1" is still in the store, so getting the runtime's answer shows that it takes
  // precedence.
  EXPECT_EQ(recoverLatestValue(dbPath(), runtime), runtime.recoverAnswer);
}

}  // namespace
}  // namespace stenor
