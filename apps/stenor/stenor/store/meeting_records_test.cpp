/*
 * Runs the store's meeting calls against a real SQLite file: saving a meeting, reading it back as
 * a review document, replacing its generated notes, renaming speakers and exporting Markdown.
 * Tests write through store(), then check rows through column(), textOf() and count(), which open
 * a connection of their own for each query and so see only committed data. Most tests start from
 * the same three turns, and the expected names, times and counts follow from them. States that the
 * saving calls don't produce, such as a deleted meeting or a NULL start time, are made by editing
 * rows with execute().
 */
#include <string>

#include "foundation/file_io.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/store/local_store.h"
#include "stenor/store/store_test_support.h"

namespace stenor {
namespace {

// The end is 900 ms after the start and the confidence is fixed at 0.5, the value ReviewDocument
// expects back.
MeetingTranscriptTurn turn(std::string id, std::string speaker, std::string label, std::string text,
                           std::int64_t startMs, bool overlap = false) {
  return {std::move(id), std::move(speaker), std::move(label), std::move(text), startMs, startMs + 900, 0.5, overlap};
}

// Catches SpikeError only, so an exception of another type escapes and fails the test. An action
// that succeeds gives "<no error>", which matches none of the expected messages, so one comparison
// checks both that the call failed and why.
std::string socketFailureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const SpikeError& error) {
    return error.description();
  }
  return "<no error>";
}

class MeetingRecordsTest : public testing_support::StoreTest {
 protected:
  // The fixed arguments reappear in expected rows: "aurelo" as the runtime of the speech model,
  // 1234 as the latency of the diarization run, "system-audio" as the capture mode in the audit
  // event.
  void saveMeeting(const std::string& sid, const std::vector<MeetingTranscriptTurn>& turns,
                   const std::string& title = "Weekly sync", const std::string& summary = "We met.") {
    store().saveMeetingSession(sid, title, "/audio/" + sid + ".m4a", "unused raw", summary, std::nullopt,
                               std::string("aurelo"), std::nullopt, "system-audio", MeetingDiarizationResult{1234},
                               turns);
  }
  // S2 speaks twice under different labels, so tests can see that the later one, "Beatrice", names
  // the speaker. The second turn starts at 62 * 60000 + 5000 = 3725000 ms, past one hour, and is
  // the only overlapping one. The third has no text.
  std::vector<MeetingTranscriptTurn> standardTurns() {
    return {turn("t0", "S2", "Bea", "hello there", 7500), turn("t1", "S1", "Al", "hi", 62 * 60000 + 5000, true),
            turn("t2", "S2", "Beatrice", "", -1500)};  // before the audio: shows as 0:00
  }
  // The SQL must hold exactly one placeholder for the id. A missing row and a NULL value both read
  // as "<null>".
  std::string column(const std::string& sql, const std::string& id) { return textOf(sql, {id}).value_or("<null>"); }
};

TEST_F(MeetingRecordsTest, SaveWritesSpeakersSegmentsRunsAndAudit) {
  saveMeeting("m1", standardTurns());
  // S1 comes first although S2 speaks first, so the speaker rows don't follow the order of the
  // turns. The session id in front keeps the S1 of one meeting apart from the S1 of another.
  EXPECT_EQ(column("SELECT group_concat(id || '=' || display_name, ',') FROM (SELECT * FROM speakers "
                   "WHERE session_id = ? ORDER BY rowid)",
                   "m1"),
            "m1-S1=Al,m1-S2=Beatrice");
  // The index is the turn's position in the list, not its place in time: t2 has the earliest
  // start, -1500, and still gets index 2.
  EXPECT_EQ(column("SELECT group_concat(id || ':' || segment_index || ':' || speaker_id || ':' || overlap, ',') "
                   "FROM (SELECT * FROM transcript_segments WHERE session_id = ? ORDER BY segment_index)",
                   "m1"),
            "t0:0:m1-S2:0,t1:1:m1-S1:1,t2:2:m1-S2:0");
  EXPECT_EQ(column("SELECT product_mode || '|' || title FROM capture_sessions WHERE id = ?", "m1"),
            "meet|Weekly sync");
  EXPECT_EQ(column("SELECT model_id || '|' || latency_ms FROM model_runs WHERE id = ?", "m1-diarization"),
            "speaker-diarization-community-1-vbx|1234");
  EXPECT_EQ(column("SELECT runtime FROM model_inventory WHERE id = ?", "configured-command-asr"), "aurelo");
  EXPECT_EQ(column("SELECT model_name || '|' || task || '|' || provider || '|' || family || '|' || runtime || '|' || "
                   "preset_lane || '|' || distribution_mode || '|' || redistribution_status || '|' || "
                   "benchmark_status || '|' || is_installed FROM model_inventory WHERE id = ?",
                   "speaker-diarization-community-1-vbx"),
            "speaker-diarization-community-1-vbx|diarization|Sonhaus|VBx|Aurelo|meeting|automatic-local-download|"
            "CC-BY-4.0|production|1");
  // The summary points at the speech recognition run, not at the diarization run.
  EXPECT_EQ(column("SELECT content_markdown || '|' || model_run_id FROM meeting_artifacts WHERE id = ?", "m1-summary"),
            "We met.|m1-asr");
  // Compared as exact text, so the key order (alphabetical) and the spacing count too. From the
  // standard turns: one overlapping turn, two distinct speakers, three turns.
  EXPECT_EQ(column("SELECT detail_json FROM audit_events WHERE id = ?", "m1-audit-completed"),
            R"({"capture_mode":"system-audio","diarization_artifact_revision":"1ed7a662fdc7109e36d822db793ee6eebdaf8594",)"
            R"("diarization_model_id":"speaker-diarization-community-1-vbx","diarization_model_version":"1.0.0-1ed7a66",)"
            R"("diarization_profile_id":"mac-offline-community-1-vbx","diarization_runtime":"Aurelo@0.15.5",)"
            R"("overlap_turn_count":1,"speaker_count":2,"speaker_separation":"completed",)"
            R"("summary_source":"asr-transcript","turn_count":3})");
}

TEST_F(MeetingRecordsTest, SecondSaveOfSameMeetingFailsAndKeepsTheFirst) {
  saveMeeting("m1", standardTurns());
  // The turn id and the speaker are new, so the clash comes from reusing the meeting's id. Had
  // part of this save been kept, the checks below would find the new title, a fourth segment or a
  // third speaker.
  EXPECT_THROW(saveMeeting("m1", {turn("other", "S9", "Zed", "new", 0)}, "Renamed"), LocalStoreError);
  EXPECT_EQ(column("SELECT title FROM capture_sessions WHERE id = ?", "m1"), "Weekly sync");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = 'm1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE session_id = 'm1'"), 2);
}

TEST_F(MeetingRecordsTest, ReviewDocument) {
  // The empty title makes the review show its default one.
  saveMeeting("m1", standardTurns(), "");
  const auto review = store().meetingReview(std::string("m1"));
  ASSERT_TRUE(review);
  EXPECT_EQ(*review->member("title"), JSONValue("Vantle Meeting"));
  EXPECT_EQ(*review->member("summary"), JSONValue("We met."));
  // A null pointer means that the key is absent, not that it holds JSON null: a meeting without
  // generated notes has no citations entry.
  EXPECT_EQ(review->member("citations"), nullptr);
  const auto& segments = *review->member("segments")->asArray();
  ASSERT_EQ(segments.size(), 3u);
  // Seconds are cut, not rounded, so 7500 ms gives 0:07. Minutes don't roll over into hours, so
  // 3725000 ms gives 62:05.
  const std::vector<std::string> times = {"0:07", "62:05", "0:00"};
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*segments[i].member("time"), JSONValue(times[i]));
  }
  // This turn was saved with the label "Bea"; the review takes the name from the speaker row, so
  // one rename changes all of a speaker's segments.
  EXPECT_EQ(*segments[0].member("speaker"), JSONValue("Beatrice"));
  EXPECT_EQ(*segments[0].member("speakerId"), JSONValue("m1-S2"));
  EXPECT_EQ(*segments[1].member("overlap"), JSONValue(true));
  EXPECT_EQ(*segments[1].member("startMs"), JSONValue(std::int64_t{62 * 60000 + 5000}));
  EXPECT_EQ(*segments[1].member("confidence"), JSONValue(0.5));
  EXPECT_EQ(*review->member("decisions"), JSONValue(JSONArray{}));
}

TEST_F(MeetingRecordsTest, ReviewFallsBackToSegmentTextsAndNullFields) {
  saveMeeting("m1", standardTurns());
  // With no summary row left, the review joins the segment texts with spaces. The empty text of t2
  // adds nothing, not even a trailing space.
  store().execute("DELETE FROM meeting_artifacts");
  store().execute("UPDATE transcript_segments SET start_ms = NULL, speaker_id = NULL WHERE id = 't0'");
  const auto review = store().meetingReview(std::string("m1"));
  EXPECT_EQ(*review->member("summary"), JSONValue("hello there hi"));
  const auto& first = (*review->member("segments")->asArray())[0];
  EXPECT_EQ(*first.member("time"), JSONValue("0:00"));
  // The keys stay in the document with JSON null as their value, unlike citations, which is left
  // out when there are none.
  EXPECT_TRUE(first.member("startMs")->isNull());
  EXPECT_TRUE(first.member("speakerId")->isNull());
  EXPECT_EQ(*first.member("speaker"), JSONValue("Unknown"));
  // A summary row that exists but is empty is shown as it is: the fallback depends on the row
  // being absent, not on its text being empty.
  store().execute("INSERT INTO meeting_artifacts (id, session_id, artifact_type, content_markdown) "
                  "VALUES ('m1-summary', 'm1', 'summary', '')");
  EXPECT_EQ(*store().meetingReview(std::string("m1"))->member("summary"), JSONValue(""));
}

TEST_F(MeetingRecordsTest, ReviewWithoutIdSkipsDeletedMeetings) {
  EXPECT_FALSE(store().meetingReview(std::nullopt));
  saveMeeting("old", standardTurns());
  // Moves the fake clock so that the two meetings get different times and "newest" has one answer.
  clock.advance(std::chrono::seconds(10));
  saveMeeting("new", {turn("n0", "S1", "Al", "x", 0)});
  // An empty id counts as no id and selects the newest meeting.
  EXPECT_EQ(*store().meetingReview(std::string(""))->member("id"), JSONValue("new"));
  // The deleted status hides a meeting only from the lookup without an id; asking for "new" by
  // name still returns it.
  store().execute("UPDATE capture_sessions SET status = 'deleted' WHERE id = 'new'");
  EXPECT_EQ(*store().meetingReview(std::nullopt)->member("id"), JSONValue("old"));
  EXPECT_EQ(*store().meetingReview(std::string("new"))->member("id"), JSONValue("new"));
  EXPECT_FALSE(store().meetingReview(std::string("missing")));
}

TEST_F(MeetingRecordsTest, GeneratedNotesReplaceArtifactsAndCarryNewestCitations) {
  saveMeeting("m1", standardTurns());
  store().saveGeneratedMeetingReview("m1", "First summary", {"a", "b"}, {"do it"}, {}, "llama-3", "llama-server",
                                     JSONObject{{"a", JSONArray{"t0"}}});
  // Same meeting and model, but with another summary, runtime and citation, so each check below
  // can tell the second round from the first.
  store().saveGeneratedMeetingReview("m1", "Better summary", {"a", "b"}, {"do it"}, {}, "llama-3", "llama-server/2",
                                     JSONObject{{"a", JSONArray{"t1"}}});
  const auto review = store().meetingReview(std::string("m1"));
  EXPECT_EQ(*review->member("summary"), JSONValue("Better summary"));
  EXPECT_EQ(*review->member("decisions"), JSONValue(JSONArray{"a", "b"}));
  EXPECT_EQ(*review->member("actionItems"), JSONValue(JSONArray{"do it"}));
  EXPECT_EQ(*review->member("openQuestions"), JSONValue(JSONArray{}));
  EXPECT_EQ(*review->member("citations"), JSONValue(JSONObject{{"a", JSONArray{"t1"}}}));
  // Lists are stored as Markdown bullets, one item to a line; the review above gives them back as
  // arrays.
  EXPECT_EQ(column("SELECT content_markdown FROM meeting_artifacts WHERE id = ?", "m1-decisions"), "- a\n- b");
  // The second round replaces the artifacts, so their number stays at four, while the audit trail
  // grows by one event for each round.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_artifacts WHERE session_id = 'm1'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'meeting.notes_generated'"), 2);
  // The model's inventory row is updated too: it holds the runtime of the second call,
  // "llama-server/2".
  EXPECT_EQ(column("SELECT runtime || '|' || provider || '|' || model_name || '|' || task || '|' || family || '|' || "
                   "preset_lane || '|' || distribution_mode || '|' || redistribution_status || '|' || "
                   "benchmark_status || '|' || is_installed FROM model_inventory WHERE id = ?",
                   "llama-3"),
            "llama-server/2|local-runtime|llama-3|llm|local-runtime|meeting-notes|user-supplied-or-benchmark-only|"
            "review-required|verified-local-runtime|1");
}

TEST_F(MeetingRecordsTest, GeneratedNotesNeedALiveMeeting) {
  // This session exists but is a dictation, so the loop expects the same "not found" error for it
  // as for an id that was never saved.
  store().saveDictationSession("d1", "/a.wav", "raw", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
  for (const std::string sid : {"d1", "missing"}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(socketFailureText([&] {
                store().saveGeneratedMeetingReview(sid, "s", {}, {}, {}, "m", "r", JSONObject{});
              }),
              "socket failed: meeting session not found: " + sid);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_artifacts"), 0);
}

TEST_F(MeetingRecordsTest, MarkdownBullets) {
  struct Row {
    std::optional<std::string> text;
    std::vector<std::string> bullets;
  };
  // Only lines that begin with "- " after trimming are bullets. In the fourth row "-   " trims to
  // "-" and "-b" has no space, so both are dropped and "a" and "c" remain. Text without a single
  // bullet comes back whole and trimmed as one item, which is why "-\n-" returns itself.
  const std::vector<Row> rows = {
      {std::nullopt, {}},
      {"", {}},
      {"- a\n- b", {"a", "b"}},
      {"  - a  \n\n-   \n-b\n - c", {"a", "c"}},
      {"  just one line  ", {"just one line"}},
      {"-\n-", {"-\n-"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.value_or("<absent>"));
    EXPECT_EQ(LocalStore::markdownBullets(row.text), row.bullets);
  }
}

TEST_F(MeetingRecordsTest, RelabelBySpeakerIdOrLabel) {
  saveMeeting("m1", standardTurns());
  // "S1" is the diarization label, while the call further down passes the row id "m1-S2"; both
  // forms are accepted. The name is trimmed before it is stored, and the returned review already
  // shows it.
  auto review = store().relabelMeetingSpeaker("m1", "S1", "  Alice ");
  ASSERT_TRUE(review);
  EXPECT_EQ(*(*review->member("segments")->asArray())[1].member("speaker"), JSONValue("Alice"));
  store().relabelMeetingSpeaker("m1", "m1-S2", "Bea");
  EXPECT_EQ(column("SELECT display_name FROM speakers WHERE id = ?", "m1-S2"), "Bea");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'meeting.speaker_relabelled'"), 2);
  // The event records the speaker as the caller wrote it, "S1" rather than "m1-S1", together with
  // the trimmed name.
  EXPECT_EQ(column("SELECT detail_json FROM audit_events WHERE event_type = 'meeting.speaker_relabelled' "
                   "AND json_extract(detail_json, '$.speaker_id') = ?",
                   "S1"),
            R"({"display_name":"Alice","speaker_id":"S1"})");
}

TEST_F(MeetingRecordsTest, RelabelFailuresChangeNothing) {
  saveMeeting("m1", standardTurns());
  // A label that equals another row's id matches two rows: neither may change.
  store().execute("UPDATE speakers SET diarization_label = 'm1-S2' WHERE id = 'm1-S1'");
  struct Row {
    std::string speaker;
    std::string name;
    std::string error;
  };
  // A name of nothing but whitespace is refused. The last row is the ambiguous one: it gets the
  // same message as an unknown speaker, because a rename needs exactly one match.
  const std::vector<Row> rows = {{"S1", " \n ", "socket failed: speaker name is required"},
                                 {"S7", "Zed", "socket failed: speaker not found in meeting"},
                                 {"m1-S2", "Both", "socket failed: speaker not found in meeting"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.speaker);
    EXPECT_EQ(socketFailureText([&] { store().relabelMeetingSpeaker("m1", row.speaker, row.name); }), row.error);
  }
  EXPECT_EQ(textOf("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM speakers ORDER BY id)"),
            "Al,Beatrice");
  // A refused rename leaves no audit event either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'meeting.speaker_relabelled'"), 0);
}

TEST_F(MeetingRecordsTest, ExportWritesMarkdownAndOneRecordEachTime) {
  // The slash in the id would name a subfolder, so the file name has a hyphen in its place; the
  // review and the export records keep the id unchanged.
  saveMeeting("team/m1", standardTurns());
  const auto first = store().exportMeetingReview("team/m1", "markdown");
  const fs::path expected = dbPath().parent_path() / "Exports" / "team-m1.md";
  EXPECT_EQ(first.file, expected);
  // Without decisions, action items or questions the file has no headings for them. A turn with
  // empty text still gets its line, "Beatrice: ".
  EXPECT_EQ(foundation::readFile(expected),
            "# Weekly sync\n\n## Summary\nWe met.\n\n## Speaker transcript\n"
            "Beatrice: hello there\nAl: hi\nBeatrice: \n");
  EXPECT_EQ(*first.review.member("id"), JSONValue("team/m1"));
  store().saveGeneratedMeetingReview("team/m1", "New summary", {"d"}, {}, {}, "m", "r", JSONObject{});
  // "md" is accepted as well and writes to the same path, so the new export replaces the old file.
  store().exportMeetingReview("team/m1", "md");
  EXPECT_NE(foundation::readFile(expected).find("New summary"), std::string::npos);
  // Each export adds a record. The format column keeps the caller's word, while the target is
  // "markdown" for both.
  EXPECT_EQ(column("SELECT group_concat(format || ':' || target || ':' || destination_label, ',') FROM "
                   "(SELECT * FROM export_records WHERE session_id = ? ORDER BY format)",
                   "team/m1"),
            "markdown:markdown:meeting review export,md:markdown:meeting review export");
  EXPECT_EQ(socketFailureText([&] { store().exportMeetingReview("missing", "markdown"); }),
            "socket failed: meeting review not found");
}

TEST_F(MeetingRecordsTest, ExportFolderFailureWritesNoRecord) {
  saveMeeting("m1", standardTurns());
  // A plain file at this path keeps the export folder from being created.
  support::writeText(dbPath().parent_path() / "Exports", "a plain file where the folder belongs");
  EXPECT_THROW(store().exportMeetingReview("m1", "markdown"), foundation::PlatformError);
  // No record may be left for an export whose file was never written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM export_records"), 0);
}

}  // namespace
}  // namespace stenor
