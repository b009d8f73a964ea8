/*
 * Runs the dictation rows of LocalStore against a database and reads the results back with SQL.
 * The tests follow a dictation through its life: draft, failure or recovery, save, delivery, audio
 * removal and lookup of the latest text. startRecording puts a session in place directly, save
 * goes through the code under test, and column fetches one text value to compare. The times
 * expected of the store come from a test clock that stands still until a test advances it.
 */
#include <string>

#include <sys/stat.h>

#include "foundation/file_io.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/store/local_store.h"
#include "stenor/store/store_test_support.h"

namespace stenor {
namespace {

class DictationRecordsTest : public testing_support::StoreTest {
 protected:
  // Inserts the row directly, with a start well before the test clock's 2027-01-15, so a test can
  // tell a kept start from one written by the save.
  void startRecording(const std::string& sid, const std::string& status = "recording") {
    store().execute(
        "INSERT INTO capture_sessions (id, kind, status, started_at, capture_mode, updated_at) "
        "VALUES (?, 'dictation', ?, '2026-01-01T00:00:00Z', 'microphone', '2026-01-01T00:00:00Z')",
        {sid, status});
  }
  // Leaves out model id, runtime, family and recognition start, so the fallbacks are used. The
  // upper-case .WAV shows that the format is stored in lower case.
  void save(const std::string& sid, const std::string& raw, std::optional<std::string> cleaned,
            const std::string& mode = "talk", std::optional<bool> copied = std::nullopt,
            std::optional<bool> pasted = std::nullopt) {
    store().saveDictationSession(sid, "/audio/" + sid + ".WAV", raw, cleaned, std::nullopt, std::nullopt,
                                 std::nullopt, "microphone", mode, std::nullopt, copied, pasted);
  }
  // In SQL, joining a NULL with || makes the whole result NULL, so one unset column would hide the
  // others; queries that expect an unset column wrap it in COALESCE.
  std::string column(const std::string& sql, const std::string& id) { return textOf(sql, {id}).value_or("<null>"); }
};

TEST_F(DictationRecordsTest, DraftSetsTitleAndSegmentWhileRecording) {
  startRecording("s1");
  // Blank after trimming, so no segment row may appear.
  store().updateCaptureDraft("s1", " \n\t ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 0);
  const std::string longText(200, 'x');
  // The spaces and the line break around the text are trimmed; the title stops at 80 characters
  // while the segment keeps all 200.
  store().updateCaptureDraft("s1", "  " + longText + "\n");
  EXPECT_EQ(column("SELECT title FROM capture_sessions WHERE id = ?", "s1"), std::string(80, 'x'));
  EXPECT_EQ(column("SELECT raw_text FROM transcript_segments WHERE id = ?", "s1-segment-0"), longText);
  // Titles stop at user-perceived characters, not bytes.
  std::string flags;
  // 81 flags of 8 bytes each make 648 bytes, and the title must keep 640. Counting bytes would
  // keep 10 flags, counting code points 40.
  for (int i = 0; i < 81; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional-indicator pair: one flag
  store().updateCaptureDraft("s1", flags);
  EXPECT_EQ(column("SELECT title FROM capture_sessions WHERE id = ?", "s1"), flags.substr(0, 80 * 8));
}

TEST_F(DictationRecordsTest, LateDraftDoesNotOverwriteSavedText) {
  startRecording("s1");
  store().updateCaptureDraft("s1", "partial");
  // The save sets the status to completed, which shuts out both statements of the next draft.
  save("s1", "final raw", std::string("Final cleaned."));
  store().updateCaptureDraft("s1", "late partial");
  EXPECT_EQ(column("SELECT raw_text || '|' || cleaned_text FROM transcript_segments WHERE id = ?", "s1-segment-0"),
            "final raw|Final cleaned.");
  EXPECT_EQ(column("SELECT title FROM capture_sessions WHERE id = ?", "s1"), "Final cleaned.");
}

TEST_F(DictationRecordsTest, FailAndRecoverTouchOnlyCapturesInProgress) {
  startRecording("rec");
  startRecording("proc", "processing");
  startRecording("done", "completed");
  // Only proc has a reason before the recovery, so it must keep its own while rec gets the default
  // text.
  store().execute("UPDATE capture_sessions SET failure_reason = 'mic lost' WHERE id = 'proc'");
  // done is completed, so neither this call nor the recovery may touch it.
  store().failCaptureDraft("done", "boom");
  EXPECT_EQ(column("SELECT status || '|' || COALESCE(failure_reason, '') FROM capture_sessions WHERE id = ?", "done"),
            "completed|");
  store().recoverInterruptedCaptures();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"rec", "failed|Capture interrupted before final transcription."},
      {"proc", "failed|mic lost"},
      {"done", "completed|"}};
  for (const auto& [id, value] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(column("SELECT status || '|' || COALESCE(failure_reason, '') FROM capture_sessions WHERE id = ?", id),
              value);
  }
  EXPECT_EQ(column("SELECT ended_at FROM capture_sessions WHERE id = ?", "rec"), "2027-01-15T08:00:00Z");
}

TEST_F(DictationRecordsTest, SaveWritesEveryRow) {
  startRecording("s1");
  // The empty cleaned text and the mode meet cover two edge cases: the title comes out empty, and
  // the lane is talk although the audit detail keeps meet. With copied and pasted both set, two
  // export records follow.
  save("s1", "raw words", std::string(""), "meet", true, true);
  EXPECT_EQ(column("SELECT kind || '|' || product_mode || '|' || title || '|' || status || '|' || started_at || '|' || "
                   "ended_at || '|' || capture_mode || '|' || language_hint FROM capture_sessions WHERE id = ?",
                   "s1"),
            "dictation|talk||completed|2026-01-01T00:00:00Z|2027-01-15T08:00:00Z|microphone|en");
  EXPECT_EQ(column("SELECT local_path || '|' || format FROM audio_assets WHERE id = ?", "s1-audio"),
            "/audio/s1.WAV|wav");
  EXPECT_EQ(column("SELECT model_name || '|' || task || '|' || provider || '|' || family || '|' || runtime || '|' || "
                   "preset_lane || '|' || distribution_mode || '|' || redistribution_status || '|' || "
                   "benchmark_status || '|' || is_installed FROM model_inventory WHERE id = ?",
                   "configured-command-asr"),
            "configured-command-asr|asr|configured-command|configured-command|configured-command|custom|"
            "user-supplied-or-benchmark-only|review-required|prototype-command|1");
  EXPECT_EQ(column("SELECT model_id || '|' || input_ref FROM model_runs WHERE id = ?", "s1-asr"),
            "configured-command-asr|/audio/s1.WAV");
  EXPECT_EQ(column("SELECT raw_text || '|' || cleaned_text || '|' || model_run_id FROM transcript_segments "
                   "WHERE id = ?",
                   "s1-segment-0"),
            "raw words||s1-asr");
  // Both records take their id from the same clock reading, yet the ids must differ.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM export_records WHERE session_id = 's1'"), 2);
  // The inner query sorts because group_concat by itself promises no order here.
  EXPECT_EQ(column("SELECT group_concat(destination_label, ',') FROM (SELECT destination_label FROM export_records "
                   "WHERE session_id = ? ORDER BY destination_label)",
                   "s1"),
            "clipboard,focused app paste");
  // The keys come out in alphabetical order; a missing prompt is written as null, not left out.
  EXPECT_EQ(column("SELECT detail_json FROM audit_events WHERE id = ?", "s1-audit-completed"),
            R"({"copied":true,"custom_prompt":null,"llm_cleanup_waited":true,"mode":"meet","pasted":true})");
}

TEST_F(DictationRecordsTest, SaveDetailAndLaneTable) {
  struct Row {
    std::string mode;
    std::optional<std::string> cleaned;
    std::string lane;
    std::string detail;
  };
  // dictate maps to the lane talk, while refine and notes keep their names. copied and pasted are
  // unset here, so their keys are missing from the detail.
  const std::vector<Row> rows = {
      {"refine", std::nullopt, "refine", R"({"custom_prompt":null,"llm_cleanup_waited":false,"mode":"refine"})"},
      {"dictate", "x", "talk", R"({"custom_prompt":null,"llm_cleanup_waited":true,"mode":"dictate"})"},
      {"notes", std::nullopt, "notes", R"({"custom_prompt":null,"llm_cleanup_waited":false,"mode":"notes"})"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    const std::string sid = "s" + std::to_string(n++);
    save(sid, "raw", row.cleaned, row.mode);
    EXPECT_EQ(column("SELECT product_mode FROM capture_sessions WHERE id = ?", sid), row.lane);
    EXPECT_EQ(column("SELECT detail_json FROM audit_events WHERE entity_id = ?", sid), row.detail);
  }
}

TEST_F(DictationRecordsTest, RepeatedSaveReplacesInsteadOfFailingOnItsAuditRow) {
  // No session row exists yet, so this save inserts it and the next one updates it.
  save("s1", "first", std::nullopt);
  save("s1", "second", std::string("Second."), "refine", true);
  EXPECT_EQ(column("SELECT raw_text FROM transcript_segments WHERE id = ?", "s1-segment-0"), "second");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'dictation.completed'"), 1);
  EXPECT_EQ(column("SELECT json_extract(detail_json, '$.mode') FROM audit_events WHERE id = ?", "s1-audit-completed"),
            "refine");
}

TEST_F(DictationRecordsTest, SaveInterruptedByFailingStatementLeavesStoreAsItWas) {
  startRecording("s1");
  store().updateCaptureDraft("s1", "draft words");
  {
    // A second handle on the database adds a trigger that refuses audit rows. They are the last
    // write of a save, so the failure comes after the other statements have run. The block ends
    // the handle's life before the save starts.
    auto other = raw();
    other.exec(
        "CREATE TRIGGER fail_audit BEFORE INSERT ON audit_events "
        "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  }
  const std::string before = column(
      "SELECT status || '|' || COALESCE(title, '') || '|' || (SELECT raw_text FROM transcript_segments "
      "WHERE session_id = capture_sessions.id) || '|' || (SELECT COUNT(*) FROM audio_assets) || '|' || "
      "(SELECT COUNT(*) FROM model_runs) FROM capture_sessions WHERE id = ?",
      "s1");
  // copied is true so that an export record, too, has to be undone.
  EXPECT_THROW(save("s1", "final", std::string("Final."), "talk", true), LocalStoreError);
  EXPECT_EQ(column("SELECT status || '|' || COALESCE(title, '') || '|' || (SELECT raw_text FROM transcript_segments "
                   "WHERE session_id = capture_sessions.id) || '|' || (SELECT COUNT(*) FROM audio_assets) || '|' || "
                   "(SELECT COUNT(*) FROM model_runs) FROM capture_sessions WHERE id = ?",
                   "s1"),
            before);
  // Pins the starting state, so the comparison above cannot pass on two equal but wrong values.
  EXPECT_EQ(before, "recording|draft words|draft words|0|0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM export_records"), 0);
}

TEST_F(DictationRecordsTest, DeliveryTable) {
  struct Row {
    DictationOutcomeCase outcome;
    std::string reason;
    std::string word;
    std::string exportLabel;  // "" for none
    bool pasted;
    bool copied;
  };
  const std::vector<Row> rows = {
      {DictationOutcomeCase::inserted, "", "inserted", "focused app paste", true, false},
      {DictationOutcomeCase::copied, "", "copied", "clipboard", false, true},
      {DictationOutcomeCase::copiedNoTarget, "", "copiedNoTarget", "clipboard", false, true},
      {DictationOutcomeCase::copiedSecureInput, "", "copiedSecureInput", "clipboard", false, true},
      {DictationOutcomeCase::saved, "", "saved", "", false, false},
      {DictationOutcomeCase::failed, "needs-accessibility", "failed", "clipboard", false, true},
      {DictationOutcomeCase::failed, "engine crashed", "failed", "", false, false},
      {DictationOutcomeCase::nothingHeard, "", "nothingHeard", "", false, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string sid = "d" + std::to_string(n++);
    SCOPED_TRACE(sid + " " + row.word);
    // Saved without copied or pasted, so the export records found below come from the delivery
    // alone.
    save(sid, "raw", std::nullopt);
    store().recordDictationDelivery(sid, row.outcome, row.reason, std::nullopt, std::nullopt);
    // group_concat over no rows gives NULL, which COALESCE turns into the empty text expected for
    // outcomes without an export.
    EXPECT_EQ(column("SELECT COALESCE(group_concat(target || '/' || format || '/' || destination_label), '') "
                     "FROM export_records WHERE session_id = ?",
                     sid),
              row.exportLabel.empty() ? "" : "clipboard/text/plain/" + row.exportLabel);
    // The comparison is on the exact text, so the two app keys must be absent when no app is
    // given.
    const std::string detail = std::string(R"({"copied":)") + (row.copied ? "true" : "false") +
                               R"(,"outcome":")" + row.word + R"(","pasted":)" + (row.pasted ? "true" : "false") +
                               R"(,"reason":")" + row.reason + R"("})";
    EXPECT_EQ(column("SELECT detail_json FROM audit_events WHERE id = ?", sid + "-audit-delivered"), detail);
  }
}

TEST_F(DictationRecordsTest, RepeatedDeliveryReplacesAuditAndAddsExports) {
  save("s1", "raw", std::nullopt);
  store().recordDictationDelivery("s1", DictationOutcomeCase::copied, "", std::nullopt, std::nullopt);
  store().recordDictationDelivery("s1", DictationOutcomeCase::inserted, "", "com.example.App", "Example/App");
  EXPECT_EQ(count("SELECT COUNT(*) FROM export_records WHERE session_id = 's1'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'dictation.delivered'"), 1);
  // The slash in the app name is written as \/ in the stored JSON.
  EXPECT_EQ(column("SELECT detail_json FROM audit_events WHERE id = ?", "s1-audit-delivered"),
            R"({"app_bundle_id":"com.example.App","app_name":"Example\/App","copied":false,)"
            R"("outcome":"inserted","pasted":true,"reason":""})");
}

// A settings document that is a FIFO nobody writes to, or a link to an
// endless device, is not read: retention is off and the document is moved
// aside as a damaged one.
TEST_F(DictationRecordsTest, ARetentionDocumentThatIsNotAFileMeansOff) {
  const fs::path audio = tempHome.root() / "a.wav";
  const fs::path state = dbPath().parent_path() / "local-product-state.json";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    const std::string sid = fifo ? "fifo" : "zero";
    support::writeText(audio, "RIFF");
    save(sid, "raw", std::nullopt);
    if (fifo) {
      // Opening a FIFO for reading normally blocks until a writer comes, so a plain read would
      // hang the test here.
      ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", state);
    }
    store().discardDictationAudio(sid, audio);
    EXPECT_FALSE(fs::exists(audio));
    std::error_code ec;
    // symlink_status asks about the link itself, not about its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state, ec)));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(state.parent_path()))
      if (entry.path().filename().string().rfind("local-product-state.json.corrupt-", 0) == 0)
        aside.push_back(entry.path());
    EXPECT_EQ(aside.size(), 1u);
    // Removed so that the second pass again finds exactly one.
    for (const auto& moved : aside) fs::remove(moved);
  }
}

TEST_F(DictationRecordsTest, DiscardAudioFollowsTheRetentionSwitch) {
  const fs::path audio = tempHome.root() / "a.wav";
  const fs::path state = dbPath().parent_path() / "local-product-state.json";
  struct Row {
    std::optional<std::string> document;
    bool kept;
  };
  // Only the JSON value true keeps the audio: a string, false, broken text and a missing document
  // all lead to removal.
  const std::vector<Row> rows = {
      {R"({"state":{"localData":{"rawAudioRetentionEnabled":true}}})", true},
      {R"({"state":{"localData":{"rawAudioRetentionEnabled":"true"}}})", false},
      {R"({"state":{"localData":{"rawAudioRetentionEnabled":false}}})", false},
      {"not json", false},
      {std::nullopt, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string sid = "s" + std::to_string(n++);
    SCOPED_TRACE(row.document.value_or("<missing>"));
    // Written anew in each round, because the round before may have deleted it.
    support::writeText(audio, "RIFF");
    // Called directly, not through save, so that the asset row names the real file; a kept row is
    // compared with that path.
    store().saveDictationSession(sid, audio.string(), "raw", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
    // Clears the document of the round before; the last row then runs without one.
    fs::remove(state);
    if (row.document) support::writeText(state, *row.document);
    store().discardDictationAudio(sid, audio);
    EXPECT_EQ(fs::exists(audio), row.kept);
    EXPECT_EQ(column("SELECT COALESCE(deleted_at, 'NULL') || '|' || local_path || '|' || COALESCE(byte_size, 'NULL') "
                     "FROM audio_assets WHERE session_id = ?",
                     sid),
              row.kept ? "NULL|" + audio.string() + "|NULL" : "2027-01-15T08:00:00Z||0");
  }
  // The rows are cleared also when the file is already gone.
  save("gone", "raw", std::nullopt);
  fs::remove(state);
  // The path does not exist, so the removal step is skipped and only the update runs.
  store().discardDictationAudio("gone", tempHome.root() / "nothing.wav");
  EXPECT_EQ(column("SELECT local_path || '|' || byte_size FROM audio_assets WHERE session_id = ?", "gone"), "|0");
}

TEST_F(DictationRecordsTest, DiscardAudioFailureKeepsRows) {
  // A folder in place of the file cannot be removed with its contents.
  const fs::path audio = tempHome.root() / "busy.wav";
  support::writeText(audio / "inner", "x");
  save("s1", "raw", std::nullopt);
  // The error comes before the update, so the row must still be without a deletion time.
  EXPECT_THROW(store().discardDictationAudio("s1", audio), foundation::PlatformError);
  EXPECT_EQ(column("SELECT COALESCE(deleted_at, 'NULL') FROM audio_assets WHERE session_id = ?", "s1"), "NULL");
}

TEST_F(DictationRecordsTest, LatestDictationText) {
  // The store is still empty. The inner catch checks the text and throws again, since EXPECT_THROW
  // would otherwise see no exception.
  EXPECT_THROW(
      {
        try {
          store().latestDictationText();
        } catch (const SpikeError& error) {
          EXPECT_EQ(error.description(), "no recoverable dictation was found");
          throw;
        }
      },
      SpikeError);
  save("older", "older raw", std::string("Older cleaned."));
  clock.advance(std::chrono::seconds(5));
  // The cleaned text is empty, so the lookup must return the raw one.
  save("newer", "newer raw", std::string(""));
  clock.advance(std::chrono::seconds(5));
  startRecording("recording-now");
  // With the latest start of all, this session would win if the status were not checked.
  store().execute("UPDATE capture_sessions SET started_at = '2030-01-01T00:00:00Z' WHERE id = 'recording-now'");
  store().updateCaptureDraft("recording-now", "draft");
  EXPECT_EQ(store().latestDictationText(), "newer raw");
  // The lookup takes completed sessions only, so the next older one moves up.
  store().execute("UPDATE capture_sessions SET status = 'deleted' WHERE id = 'newer'");
  EXPECT_EQ(store().latestDictationText(), "Older cleaned.");
}

// Stamps are whole seconds: of dictations saved within one second, the one
// saved last is the latest, whatever their ids sort like.
TEST_F(DictationRecordsTest, LatestDictationOfOneSecondIsTheLastSaved) {
  // The test clock stands still, so started_at is equal for all three. Sorting the ids downwards
  // would give c-second, and taking the first one saved would give b-first.
  for (const char* id : {"b-first", "c-second", "a-third"}) save(id, std::string(id) + " raw", std::nullopt);
  EXPECT_EQ(store().latestDictationText(), "a-third raw");
}

}  // namespace
}  // namespace stenor
