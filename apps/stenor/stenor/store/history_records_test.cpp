/*
 * Checks how LocalStore lists, previews, deletes, expires and clears sessions. Sessions are mostly
 * created through the store's own save calls, then bent into edge cases with direct SQL, and the
 * results are compared both as returned JSON and as rows left in the tables. A controlled clock
 * moves on one second after each helper save, which fixes the list order and the expected stamps.
 * Where file removal matters, a real file is written under the temporary home first.
 */
#include <string>

#include "foundation/file_io.h"
#include "stenor/store/local_store.h"
#include "stenor/store/store_test_support.h"

namespace stenor {
namespace {

// Adds session builders and JSON readers to the store fixture. store(), raw(), count(), textOf(),
// clock and tempHome come from the base class.
class HistoryRecordsTest : public testing_support::StoreTest {
 protected:
  // Passing nullopt for cleaned means no cleanup text, while an empty string stores a blank one;
  // the fallback test relies on that second case. Pass "" as audioPath when the test should not
  // involve a file.
  void saveDictation(const std::string& sid, const std::string& raw, std::optional<std::string> cleaned,
                     const std::string& audioPath = "/audio/a.wav") {
    store().saveDictationSession(sid, audioPath, raw, cleaned, std::string("parakeet"), std::nullopt, std::nullopt,
                                 "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
    // Gives the next session a later start time. With equal times the newest-first order would
    // rest on created_at alone.
    clock.advance(std::chrono::seconds(1));
  }
  // Builds a meeting with one speaker and one segment, which the related counts in
  // SoftThenHardDelete depend on.
  void saveMeeting(const std::string& sid, const std::string& audioPath = "/audio/m.wav") {
    store().saveMeetingSession(sid, "Sync", audioPath, "", "Summary", std::nullopt, std::nullopt, std::nullopt,
                               "system-audio", MeetingDiarizationResult{10},
                               {{sid + "-t0", "S1", "Al", "hello", 0, 500, 0.9, false}});
    clock.advance(std::chrono::seconds(1));
  }
  // Finds a row by id and returns a null JSONValue if it is not listed. It asks for 500 rows, the
  // largest list the store gives.
  JSONValue historyRowOf(const std::string& sid) {
    for (const auto& row : store().historyRows(500)) {
      if (*row.member("id") == JSONValue(sid)) return row;
    }
    return JSONValue();
  }
  // Returns "<absent>" for a missing key and also for a value that is not a string, so a mismatch
  // shows up as a failed comparison and not as a null dereference.
  std::string text(const JSONValue& value, const char* key) {
    const JSONValue* member = value.member(key);
    return member != nullptr && member->asString() != nullptr ? *member->asString() : "<absent>";
  }
};

TEST_F(HistoryRecordsTest, RowLimitIsClamped) {
  // The store is opened first because the direct insert below needs the capture_sessions table to
  // exist.
  store();
  {
    auto connection = raw();
    // The recursion starts at 1 and adds a row while i < 501, giving 501 sessions. That is one
    // more than the cap, so a result of 500 proves the clamp and not just a shortage of rows.
    connection.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
        "INSERT INTO capture_sessions (id, kind, status, started_at) "
        "SELECT 's' || i, 'dictation', 'completed', '2026-01-01T00:00:00Z' FROM n");
  }
  // Pairs of requested limit and expected row count. Zero and negative requests are raised to 1,
  // and 7 lies inside the range and passes through.
  const std::vector<std::pair<std::int64_t, size_t>> rows = {{0, 1}, {-3, 1}, {7, 7}, {10000, 500}};
  for (const auto& [limit, size] : rows) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(store().historyRows(limit).size(), size);
  }
}

TEST_F(HistoryRecordsTest, TitleSummaryAndModelFallbacks) {
  saveDictation("titled", "raw one", std::string("Cleaned one."));
  saveDictation("empty-cleaned", "raw two", std::string(""));
  saveDictation("cleaned-only", "raw three", std::string("Cleaned three."));
  // Blanks two titles so that the title has to fall through to the segment text. "titled" keeps
  // the title it was saved with.
  store().execute("UPDATE capture_sessions SET title = '' WHERE id IN ('empty-cleaned', 'cleaned-only')");
  // This session has no segment, model run or audio row, so every LEFT JOIN in the history query
  // comes back empty for it.
  store().execute(
      "INSERT INTO capture_sessions (id, kind, status, started_at) VALUES ('bare', 'dictation', 'failed', ?)",
      {"2026-01-01T00:00:00Z"});
  struct Row {
    std::string id, title, summary, model;
    bool rewritten;
  };
  // For "empty-cleaned" the blank title and blank cleaned text are both skipped, leaving "raw two"
  // as title and summary, and blank cleaned text does not count as rewritten. "bare" reaches the
  // fixed fallback texts, except for the summary, which ends in "".
  const std::vector<Row> rows = {
      {"titled", "Cleaned one.", "Cleaned one.", "parakeet", true},
      {"empty-cleaned", "raw two", "raw two", "parakeet", false},
      {"cleaned-only", "Cleaned three.", "Cleaned three.", "parakeet", true},
      {"bare", "Local capture", "", "Local command runtime", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const JSONValue history = historyRowOf(row.id);
    EXPECT_EQ(text(history, "title"), row.title);
    EXPECT_EQ(text(history, "summary"), row.summary);
    EXPECT_EQ(text(history, "model"), row.model);
    EXPECT_EQ(*history.member("rewritten"), JSONValue(row.rewritten));
  }
  const JSONValue bare = historyRowOf("bare");
  // A null pointer means that the key is left out of the row, which differs from a key holding
  // null or "".
  EXPECT_EQ(bare.member("sourceText"), nullptr);
  EXPECT_EQ(bare.member("modelId"), nullptr);
  EXPECT_EQ(bare.member("durationMs"), nullptr) << "no audio and no end time";
  EXPECT_EQ(text(bare, "retention"), "Transcript only");
  EXPECT_EQ(text(historyRowOf("titled"), "sourceText"), "raw one");
  EXPECT_EQ(text(historyRowOf("titled"), "modelId"), "parakeet");
}

// The meeting is saved one second after the dictation, so it must come first. The pair also covers
// both values of kind and of the speaker flag.
TEST_F(HistoryRecordsTest, NewestFirstWithKindsAndFlags) {
  saveDictation("d1", "raw", std::nullopt);
  saveMeeting("m1");
  const JSONArray rows = store().historyRows(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(rows[0], "id"), "m1");
  EXPECT_EQ(text(rows[0], "kind"), "Meeting");
  EXPECT_EQ(text(rows[0], "mode"), "meet");
  EXPECT_EQ(*rows[0].member("reviewable"), JSONValue(true));
  EXPECT_EQ(*rows[0].member("speakerAware"), JSONValue(true));
  // The flag comes from the audio_assets row, so the path given to saveMeeting does not have to
  // exist on disk.
  EXPECT_EQ(text(rows[0], "retention"), "Audio retained");
  EXPECT_EQ(text(rows[1], "kind"), "Dictation");
  EXPECT_EQ(*rows[1].member("speakerAware"), JSONValue(false));
  EXPECT_EQ(*rows[1].member("exported"), JSONValue(false));
  EXPECT_EQ(text(rows[1], "lifecycle"), "active");
}

TEST_F(HistoryRecordsTest, DurationCleanupAndTargetApp) {
  saveDictation("d1", "raw", std::nullopt);
  // With no duration stored on the audio asset, the length comes from the two times: 1.5 seconds
  // apart gives 1500.
  store().execute("UPDATE capture_sessions SET started_at = '2026-01-01T00:00:00Z', "
                  "ended_at = '2026-01-01T00:00:01.500Z' WHERE id = 'd1'");
  EXPECT_EQ(*historyRowOf("d1").member("durationMs"), JSONValue(std::int64_t{1500}));
  // A duration on the asset takes precedence, so 4200 replaces the 1500 worked out from the times.
  store().execute("UPDATE audio_assets SET duration_ms = 4200 WHERE session_id = 'd1'");
  EXPECT_EQ(*historyRowOf("d1").member("durationMs"), JSONValue(std::int64_t{4200}));

  // The inventory row supplies the display name, so cleanupModel reads "Qwen" while cleanupModelId
  // stays "qwen".
  store().execute("INSERT INTO model_inventory (id, task, provider, model_name) VALUES ('qwen', 'llm', 'x', 'Qwen')");
  store().execute("INSERT INTO model_runs (id, session_id, model_id, task, status) "
                  "VALUES ('d1-cleanup', 'd1', 'qwen', 'cleanup', 'completed')");
  // A run that did not complete is not the session's cleanup model.
  store().execute("INSERT INTO model_inventory (id, task, provider, model_name) VALUES ('gone', 'llm', 'x', 'Gone')");
  // Neither cleanup run is given an end time here, so the query would fall back to the higher id,
  // and "d1-cleanup-retry" sorts above "d1-cleanup". The status condition is what keeps "Gone"
  // out.
  store().execute("INSERT INTO model_runs (id, session_id, model_id, task, status) "
                  "VALUES ('d1-cleanup-retry', 'd1', 'gone', 'cleanup', 'failed')");
  EXPECT_EQ(text(historyRowOf("d1"), "cleanupModel"), "Qwen");
  EXPECT_EQ(text(historyRowOf("d1"), "cleanupModelId"), "qwen");

  // Text that was copied did not go into an app, and the query joins delivery events whose outcome
  // is "inserted", so targetApp is absent. The delivery does leave an export record, which turns
  // exported to true.
  store().recordDictationDelivery("d1", DictationOutcomeCase::copied, "", std::string("com.a"), std::string("A"));
  EXPECT_EQ(historyRowOf("d1").member("targetApp"), nullptr);
  EXPECT_EQ(*historyRowOf("d1").member("exported"), JSONValue(true));
  // Without an app name the object holds the bundle id alone, with no empty name key.
  store().recordDictationDelivery("d1", DictationOutcomeCase::inserted, "", std::string("com.a"), std::nullopt);
  EXPECT_EQ(*historyRowOf("d1").member("targetApp"), JSONValue(JSONObject{{"bundleId", "com.a"}}));
  // The query looks for one fixed audit id per session, so a repeated delivery has to show up
  // under that same id. The name given this time now appears.
  store().recordDictationDelivery("d1", DictationOutcomeCase::inserted, "", std::string("com.a"), std::string("A"));
  EXPECT_EQ(*historyRowOf("d1").member("targetApp"), JSONValue(JSONObject{{"bundleId", "com.a"}, {"name", "A"}}));
}

// Covers the three ways to name no usable session: blank text, no value, and an unknown id.
// deleteSession must give the preview's blocked answer as it stands, and " nope " comes back
// trimmed.
TEST_F(HistoryRecordsTest, DeletePreviewBlockedAnswers) {
  EXPECT_EQ(store().previewDeleteSession(std::string(" \n"), false),
            JSONValue(JSONObject{{"status", "blocked"},
                                 {"message", "Select a local history item before deleting."},
                                 {"recordId", nullptr}}));
  EXPECT_EQ(store().deleteSession(std::nullopt, true),
            JSONValue(JSONObject{{"status", "blocked"},
                                 {"message", "Select a local history item before deleting."},
                                 {"recordId", nullptr}}));
  EXPECT_EQ(store().deleteSession(std::string(" nope "), false),
            JSONValue(JSONObject{{"status", "blocked"},
                                 {"message", "Local history item was not found in the local store."},
                                 {"recordId", "nope"}}));
}

// Takes one meeting through preview, soft deletion, a second preview and hard deletion, checking
// after each step what is left.
TEST_F(HistoryRecordsTest, SoftThenHardDelete) {
  const fs::path audio = tempHome.root() / "m.wav";
  // The file has to exist for the audit detail to report removed_file as true later on.
  support::writeText(audio, "RIFF");
  saveMeeting("m1", audio.string());
  // Adds the export record, so that all six related tables hold at least one row before the
  // deletion.
  store().exportMeetingReview("m1", "markdown");
  const JSONValue preview = store().previewDeleteSession(std::string("m1"), false);
  EXPECT_EQ(text(preview, "status"), "prepared");
  EXPECT_EQ(text(preview, "message"), "Delete preview is ready for this local history item.");
  EXPECT_EQ(text(preview, "title"), "Sync");
  EXPECT_EQ(text(preview, "currentStatus"), "completed");
  EXPECT_EQ(*preview.member("relatedCounts"),
            JSONValue(JSONObject{{"audio_assets", 1}, {"speakers", 1}, {"transcript_segments", 1},
                                 {"meeting_artifacts", 1}, {"model_runs", 2}, {"export_records", 1}}));
  EXPECT_EQ(*preview.member("audioPaths"), JSONValue(JSONArray{audio.string()}));
  EXPECT_EQ(*preview.member("wouldMarkSessionDeleted"), JSONValue(true));

  const JSONValue soft = store().deleteSession(std::string("m1"), false);
  EXPECT_EQ(soft, JSONValue(JSONObject{{"status", "saved"},
                                       {"message", "Local history item was deleted from the local store."},
                                       {"recordId", "m1"},
                                       {"sessionId", "m1"},
                                       {"hard", false},
                                       {"remainingStatus", "deleted"},
                                       {"auditEventRecorded", true}}));
  EXPECT_FALSE(fs::exists(audio));
  // m1 is the sole session in this store, so whole-table counts of zero are enough to show that
  // its rows are gone.
  for (const char* table : {"audio_assets", "speakers", "transcript_segments", "meeting_artifacts", "model_runs",
                            "export_records"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  // The session row survives a soft deletion. COALESCE is needed because joining text to NULL with
  // || would make the whole result NULL.
  EXPECT_EQ(textOf("SELECT status || '|' || COALESCE(title, 'NULL') FROM capture_sessions WHERE id = 'm1'"),
            "deleted|NULL");
  EXPECT_EQ(textOf("SELECT detail_json FROM audit_events WHERE event_type = 'capture_session.deleted'"),
            R"({"audio_assets":[{"audio_id":"m1-audio","removed_file":true}],"hard":false})");
  // The deleted session is still listed. Its title is NULL and its segment is gone, so the title
  // falls to "Local capture", and with no asset row the retention reads "Transcript only".
  const JSONValue history = historyRowOf("m1");
  EXPECT_EQ(text(history, "lifecycle"), "deleted");
  EXPECT_EQ(text(history, "retention"), "Transcript only");
  EXPECT_EQ(text(history, "title"), "Local capture");
  // A soft-deleted session can still be previewed for hard deletion. The preview uses the id as
  // title, unlike the history list with its fixed text.
  const JSONValue hardPreview = store().previewDeleteSession(std::string("m1"), true);
  EXPECT_EQ(text(hardPreview, "title"), "m1");
  EXPECT_EQ(text(hardPreview, "message"), "Hard delete is ready for this local history item.");
  EXPECT_EQ(*hardPreview.member("wouldRemoveSessionRow"), JSONValue(true));
  EXPECT_EQ(*hardPreview.member("wouldMarkSessionDeleted"), JSONValue(false));

  const JSONValue hard = store().deleteSession(std::string("m1"), true);
  EXPECT_EQ(text(hard, "message"), "Local history item was permanently deleted from the local store.");
  // The key is present and holds null, since no session row is left that could have a status.
  EXPECT_TRUE(hard.member("remainingStatus")->isNull());
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions"), 0);
  // The audit trail outlives the session: neither kind of deletion touches earlier audit_events
  // rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE entity_id = 'm1'"), 3)
      << "completed, deleted and hard_deleted stay";
}

TEST_F(HistoryRecordsTest, FailedDeleteRollsBackTheRows) {
  // The empty audio path keeps files out of this test, because a rollback restores rows but not
  // files.
  saveDictation("d1", "raw", std::nullopt, "");
  {
    // The trigger is added after the save, which writes an audit event of its own. The audit
    // insert is the last statement before the commit, so by the time it is refused all the deletes
    // have already run and must be undone.
    auto other = raw();
    other.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  }
  EXPECT_THROW(store().deleteSession(std::string("d1"), true), LocalStoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 1);
  EXPECT_EQ(textOf("SELECT detail_json FROM audit_events WHERE id = 'd1-audit-completed'").has_value(), true);
}

TEST_F(HistoryRecordsTest, AudioRetention) {
  // Having nothing to expire is a normal result: the status is "saved" with a count of 0, not
  // "blocked".
  EXPECT_EQ(store().applyAudioRetention(),
            JSONValue(JSONObject{{"status", "saved"},
                                 {"message", "No expired local audio needed cleanup."},
                                 {"recordId", "audio-retention"},
                                 {"deletedAudioCount", 0},
                                 {"audioAssets", JSONArray{}}}));
  const fs::path present = tempHome.root() / "present.wav";
  support::writeText(present, "RIFF");
  saveDictation("a", "raw", std::nullopt, present.string());
  // This file is never written, so b is the case of an expired row whose audio is already missing.
  saveDictation("b", "raw", std::nullopt, (tempHome.root() / "gone.wav").string());
  saveDictation("c", "raw", std::nullopt, "/keep.wav");
  // Three helper saves moved the clock on by three seconds, so this is the store's current time.
  // Giving it to a as retained_until tests the inclusive bound: an asset expiring exactly now is
  // cleaned up.
  const std::string nowStamp = "2027-01-15T08:00:03Z";
  store().execute("UPDATE audio_assets SET retained_until = ?, sha256 = 'x', byte_size = 9 WHERE session_id = 'a'",
                  {nowStamp});
  store().execute("UPDATE audio_assets SET retained_until = '2020-01-01T00:00:00Z' WHERE session_id = 'b'");
  // c lies far in the future and must be left alone by the first run.
  store().execute("UPDATE audio_assets SET retained_until = '2099-01-01T00:00:00Z' WHERE session_id = 'c'");
  const JSONValue result = store().applyAudioRetention();
  EXPECT_EQ(text(result, "message"), "2 expired local audio items cleaned up.");
  // The results follow the asset ids. b is reported with removedFile false, yet it counts among
  // the two items cleaned up.
  EXPECT_EQ(*result.member("audioAssets"),
            JSONValue(JSONArray{JSONObject{{"audioId", "a-audio"}, {"removedFile", true}},
                                JSONObject{{"audioId", "b-audio"}, {"removedFile", false}}}));
  EXPECT_FALSE(fs::exists(present));
  // The emptied local_path sits between two separators, which gives the "||" in the expected text.
  // Checksum and size are NULL because the file they described is gone.
  EXPECT_EQ(textOf("SELECT deleted_at || '|' || local_path || '|' || COALESCE(sha256, 'NULL') || '|' || "
                   "COALESCE(byte_size, 'NULL') FROM audio_assets WHERE id = 'a-audio'"),
            nowStamp + "||NULL|NULL");
  EXPECT_EQ(textOf("SELECT detail_json FROM audit_events WHERE entity_id = 'b-audio'"),
            R"({"removed_file":false,"retained_until":")" + nowStamp + R"("})");
  // Once c has expired, the second run handles it alone, because a and b already carry deleted_at.
  // The summary then counts all three.
  store().execute("UPDATE audio_assets SET retained_until = '2020-01-01T00:00:00Z' WHERE session_id = 'c'");
  EXPECT_EQ(text(store().applyAudioRetention(), "message"), "1 expired local audio item cleaned up.");
  EXPECT_EQ(*store().localDataSummary("/db").member("expiredAudioCount"), JSONValue(3));
}

TEST_F(HistoryRecordsTest, ClearHistory) {
  // An empty store must still report all six tables, each with zero.
  const JSONObject zeroCounts{{"audio_assets", 0},      {"speakers", 0},   {"transcript_segments", 0},
                              {"meeting_artifacts", 0}, {"model_runs", 0}, {"export_records", 0}};
  const JSONValue empty = store().previewClearHistory(false);
  EXPECT_EQ(empty, JSONValue(JSONObject{{"status", "blocked"},
                                        {"message", "No local history is available to clear."},
                                        {"recordId", "clear-history"},
                                        {"hard", false},
                                        {"previewSessionCount", 0},
                                        {"sessionIds", JSONArray{}},
                                        {"relatedCounts", zeroCounts},
                                        {"destructive", true}}));
  // With nothing to clear, clearHistory returns the blocked preview itself.
  EXPECT_EQ(store().clearHistory(false), empty);

  saveDictation("d1", "raw", std::nullopt, "");
  saveDictation("d2", "raw", std::nullopt, "");
  // Leaves one deleted and one active session, which is what separates a soft clear from a hard
  // one below.
  store().deleteSession(std::string("d1"), false);
  const JSONValue soft = store().previewClearHistory(false);
  EXPECT_EQ(text(soft, "message"), "1 local history item ready for clear-history review.");
  EXPECT_EQ(*soft.member("sessionIds"), JSONValue(JSONArray{"d2"}));
  const JSONValue hardPreview = store().previewClearHistory(true);
  EXPECT_EQ(text(hardPreview, "message"), "2 local history items ready for clear-history review.");
  // The hard preview includes the session that is already soft-deleted. d2 was saved later, so it
  // comes first.
  EXPECT_EQ(*hardPreview.member("sessionIds"), JSONValue(JSONArray{"d2", "d1"}));
  // Two sessions are listed but just one model run is counted, since d1 lost its related rows in
  // the soft deletion.
  EXPECT_EQ(*hardPreview.member("relatedCounts")->member("model_runs"), JSONValue(1));

  EXPECT_EQ(store().clearHistory(false),
            JSONValue(JSONObject{{"status", "cleared"},
                                 {"message", "Local history was moved to deleted audit rows in the local store."},
                                 {"recordId", "clear-history"},
                                 {"hard", false},
                                 {"clearedSessionCount", 1}}));
  // d1 was deleted before and d2 by the clear, so both marker rows are there for the hard clear to
  // remove.
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions WHERE status = 'deleted'"), 2);
  EXPECT_EQ(text(store().clearHistory(true), "message"), "Local history was permanently cleared from the local store.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions"), 0);
  const JSONValue summary = store().localDataSummary("/data/vantle.sqlite3");
  // Six audit events remain although no session does: two from the saves, two from the soft
  // deletions and two from the hard ones.
  EXPECT_EQ(summary, JSONValue(JSONObject{{"activeSessionCount", 0},
                                          {"deletedSessionCount", 0},
                                          {"expiredAudioCount", 0},
                                          {"exportRecordCount", 0},
                                          {"auditEventCount", 6},
                                          {"storage", "/data/vantle.sqlite3"},
                                          {"retention", "local-only"}}));
}

}  // namespace
}  // namespace stenor
