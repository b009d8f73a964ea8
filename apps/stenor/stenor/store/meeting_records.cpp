// LocalStore: a recorded meeting, its generated notes and its review.

#include "stenor/store/local_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "foundation/file_io.h"
#include "foundation/uuid.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/store/record_ids.h"
#include "stenor/store/store_text.h"

namespace stenor {
namespace {

// Serves as id and name in model_inventory, as model_id of the run and in the audit detail. The
// run names the inventory row by this id, so they have to stay the same.
constexpr const char* kDiarizationModelId = "speaker-diarization-community-1-vbx";

// Writes the form markdownBullets reads back: {"a", "b"} becomes "- a", a line break and "- b",
// with none at the end. An empty list gives an empty text, which reads back as no bullets.
std::string bulletLines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += "- " + item;
  }
  return out;
}

// Minutes, a colon and two-digit seconds of a start in milliseconds.
std::string clockTime(std::optional<std::int64_t> startMs) {
  if (!startMs) return "0:00";
  // Whole seconds, rounded down, with negative starts held at zero: 65,400 ms is 65 s and gives
  // "1:05". Minutes do not turn into hours, so 3,600,000 ms gives "60:00".
  const std::int64_t seconds = std::max<std::int64_t>(0, *startMs / 1000);
  const std::int64_t remainder = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (remainder < 10 ? "0" : "") + std::to_string(remainder);
}

// Without a value the result stays default-constructed, so the caller can still set the key and
// each segment has the same members.
template <typename T>
JSONValue valueOrNull(const std::optional<T>& value) {
  JSONValue out;
  if (value) out = JSONValue(*value);
  return out;
}

JSONArray textList(const std::vector<std::string>& items) { return JSONArray(items.begin(), items.end()); }

}  // namespace

// Stores a finished meeting as one unit: the session, its speakers, the diarization run, a segment
// for each turn, the summary and an audit event. Row ids are built from the session id, which lets
// the rows name each other without a lookup and lets later saves find them. The audit detail is
// prepared before the transaction begins, which keeps the write lock short.
void LocalStore::saveMeetingSession(const std::string& sessionId, const std::string& title,
                                    const std::string& audioPath, const std::string& /*rawText*/,
                                    const std::string& summary, const std::optional<std::string>& asrModelId,
                                    const std::optional<std::string>& asrRuntimeId,
                                    const std::optional<std::string>& asrFamily, const std::string& captureMode,
                                    const MeetingDiarizationResult& diarization,
                                    const std::vector<MeetingTranscriptTurn>& turns) {
  const std::string stamp = now();
  std::map<std::string, std::string> speakers;  // diarization id -> label of its last turn, sorted by id
  std::int64_t overlapTurns = 0;
  for (const auto& turn : turns) {
    // Speakers are collected from the turns, not from the diarization's segments, so one without a
    // turn is neither stored nor counted. Turns by speaker-1, speaker-2 and speaker-1 give a
    // speaker count of 2 and a turn count of 3.
    speakers[turn.speakerId] = turn.speakerLabel;
    if (turn.overlap) ++overlapTurns;
  }
  const std::string detail = detailJSON(JSONObject{
      {"capture_mode", captureMode},
      {"summary_source", "asr-transcript"},
      {"speaker_separation", "completed"},
      {"diarization_model_id", kDiarizationModelId},
      {"diarization_model_version", "1.0.0-1ed7a66"},
      {"diarization_artifact_revision", "1ed7a662fdc7109e36d822db793ee6eebdaf8594"},
      {"diarization_profile_id", "mac-offline-community-1-vbx"},
      {"diarization_runtime", "Aurelo@0.15.5"},
      {"speaker_count", static_cast<std::int64_t>(speakers.size())},
      {"turn_count", static_cast<std::int64_t>(turns.size())},
      {"overlap_turn_count", overlapTurns},
  });

  WriteTransaction transaction(*this);
  // The session goes first, since the rows below carry its id.
  writeCompletedCapture({.sessionId = sessionId,
                         .kind = "meeting",
                         .productMode = "meet",
                         .title = title,
                         .audioPath = audioPath,
                         .captureMode = captureMode,
                         .asrModelId = asrModelId,
                         .asrRuntimeId = asrRuntimeId,
                         .asrFamily = asrFamily,
                         .now = stamp});
  // Clears what an earlier write left under this session, so that the plain inserts below do not
  // collide on ids or segment indexes. Segments go before speakers because they refer to them.
  execute("DELETE FROM transcript_segments WHERE session_id = ?", {sessionId});
  execute("DELETE FROM speakers WHERE session_id = ?", {sessionId});
  // Diarization ids start again at speaker-1 in each meeting, so the row id gets the session in
  // front: "m1-speaker-1". The bare id stays in diarization_label, and relabelMeetingSpeaker
  // accepts either form.
  for (const auto& [speakerId, label] : speakers) {
    execute("INSERT INTO speakers (id, session_id, display_name, diarization_label) VALUES (?, ?, ?, ?)",
            {sessionId + "-" + speakerId, sessionId, label, speakerId});
  }
  // An inventory row that already exists is left as it is. It has to be there before the run below
  // names it.
  execute(
      "INSERT OR IGNORE INTO model_inventory (id, task, provider, model_name, family, runtime, preset_lane, "
      "distribution_mode, redistribution_status, benchmark_status, is_installed) "
      "VALUES (?, 'diarization', 'Sonhaus', ?, 'VBx', 'Aurelo', 'meeting', 'automatic-local-download', "
      "'CC-BY-4.0', 'production', 1)",
      {kDiarizationModelId, kDiarizationModelId});
  // Start and end carry the same stamp, the time of saving, so latency_ms alone tells how long the
  // run took.
  execute(
      "INSERT OR REPLACE INTO model_runs (id, session_id, model_id, task, started_at, ended_at, input_ref, "
      "output_ref, latency_ms, status) "
      "VALUES (?, ?, ?, 'diarization', ?, ?, ?, 'transcript_segments', ?, 'completed')",
      {sessionId + "-diarization", sessionId, kDiarizationModelId, stamp, stamp, audioPath,
       std::to_string(diarization.inferenceMs)});
  for (size_t i = 0; i < turns.size(); ++i) {
    const auto& turn = turns[i];
    // The index is the turn's position from 0, and meetingSegments sorts by it: the order of the
    // turns passed in is the order of the transcript, whatever their start times. Numbers are
    // bound as text and converted by the column types. The empty cleaned_text makes readers fall
    // back to raw_text.
    execute(
        "INSERT INTO transcript_segments (id, session_id, speaker_id, audio_asset_id, segment_index, start_ms, "
        "end_ms, raw_text, cleaned_text, confidence, overlap, model_run_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?)",
        {turn.id, sessionId, sessionId + "-" + turn.speakerId, sessionId + "-audio", std::to_string(i),
         std::to_string(turn.startMs), std::to_string(turn.endMs), turn.text,
         store_text::decimalText(turn.confidence), turn.overlap ? "1" : "0", sessionId + "-diarization"});
  }
  // saveGeneratedMeetingReview builds the same id for its summary, so generated notes later take
  // the place of this one. Until then the row names the "-asr" run as its source, not the
  // diarization.
  execute(
      "INSERT OR REPLACE INTO meeting_artifacts (id, session_id, artifact_type, content_markdown, model_run_id, "
      "updated_at) VALUES (?, ?, 'summary', ?, ?, ?)",
      {sessionId + "-summary", sessionId, summary, sessionId + "-asr", stamp});
  // A fixed id: saving the same meeting twice fails here and rolls back.
  execute(
      "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
      "VALUES (?, 'meeting.completed', 'capture_session', ?, ?)",
      {sessionId + "-audit-completed", sessionId, detail});
  transaction.commit();
}

// May be called again for the same meeting. The run and the four artifacts are replaced, while
// each call adds an audit event of its own; meetingCitations reads the newest of these.
void LocalStore::saveGeneratedMeetingReview(const std::string& sessionId, const std::string& summary,
                                            const std::vector<std::string>& decisions,
                                            const std::vector<std::string>& actionItems,
                                            const std::vector<std::string>& openQuestions,
                                            const std::string& modelId, const std::string& runtimeId,
                                            const JSONObject& citations) {
  // An unknown id, a dictation and a deleted meeting all count 0 and are refused before anything
  // is written.
  if (scalarInt("SELECT COUNT(*) FROM capture_sessions WHERE id = ? AND kind = 'meeting' AND status <> 'deleted'",
                {sessionId}) != 1) {
    throw SpikeError::socketFailed("meeting session not found: " + sessionId);
  }
  const std::string stamp = now();
  const std::string runId = sessionId + "-generated-notes";
  // These types are the keys meetingReview looks up, so both places must change together. An empty
  // list still gets a row, with empty content, so that it replaces the bullets of an earlier run.
  const std::vector<std::pair<std::string, std::string>> artifacts = {{"summary", summary},
                                                                      {"decisions", bulletLines(decisions)},
                                                                      {"action-items", bulletLines(actionItems)},
                                                                      {"open-questions", bulletLines(openQuestions)}};
  const std::string detail = detailJSON(JSONObject{{"model_id", modelId},
                                                   {"runtime_id", runtimeId},
                                                   {"source", "local-structured-runtime"},
                                                   {"citations", citations}});

  WriteTransaction transaction(*this);
  // For a known model only the runtime, the installed flag and the update time change; "excluded"
  // is the row that could not be inserted. A REPLACE would delete and insert the row anew,
  // although earlier runs refer to it and its other columns should stay.
  execute(
      "INSERT INTO model_inventory (id, task, provider, model_name, family, runtime, preset_lane, "
      "distribution_mode, redistribution_status, benchmark_status, is_installed, updated_at) "
      "VALUES (?, 'llm', 'local-runtime', ?, 'local-runtime', ?, 'meeting-notes', 'user-supplied-or-benchmark-only', "
      "'review-required', 'verified-local-runtime', 1, ?) "
      "ON CONFLICT(id) DO UPDATE SET runtime = excluded.runtime, is_installed = 1, updated_at = excluded.updated_at",
      {modelId, modelId, runtimeId, stamp});
  execute(
      "INSERT OR REPLACE INTO model_runs (id, session_id, model_id, task, started_at, ended_at, input_ref, "
      "output_ref, status) VALUES (?, ?, ?, 'summary', ?, ?, 'transcript_segments', 'meeting_artifacts', "
      "'completed')",
      {runId, sessionId, modelId, stamp, stamp});
  for (const auto& [type, content] : artifacts) {
    // REPLACE only removes a row with the same id. This delete also removes one of the same type
    // stored under another id, so one artifact per type remains.
    execute("DELETE FROM meeting_artifacts WHERE session_id = ? AND artifact_type = ?", {sessionId, type});
    execute(
        "INSERT OR REPLACE INTO meeting_artifacts (id, session_id, artifact_type, content_markdown, model_run_id, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        {sessionId + "-" + type, sessionId, type, content, runId, stamp});
  }
  // started_at stays as it is, so new notes do not change which meeting meetingReview takes for
  // the latest.
  execute("UPDATE capture_sessions SET updated_at = ? WHERE id = ?", {stamp, sessionId});
  // The random part lets notes be generated repeatedly, unlike the fixed id of the completed
  // event.
  execute(
      "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
      "VALUES (?, 'meeting.notes_generated', 'capture_session', ?, ?)",
      {sessionId + "-audit-notes-" + foundation::newUUIDString(), sessionId, detail});
  transaction.commit();
}

// Reads a stored artifact back as a list. "- a", "note" and "- b" on three lines give {"a", "b"}:
// once there is a bullet, other lines are dropped. A text without bullets, such as "ship it",
// becomes a single item, and a missing or blank text gives an empty list.
std::vector<std::string> LocalStore::markdownBullets(const std::optional<std::string>& text) {
  if (!text) return {};
  std::vector<std::string> bullets;
  for (const auto& line : store_text::trimmedLines(*text)) {
    // rfind with position 0 only tests the start of the line and does not search the rest.
    if (line.rfind("- ", 0) != 0) continue;
    std::string item = store_text::trimmed(line.substr(2));
    if (!item.empty()) bullets.push_back(std::move(item));
  }
  if (bullets.empty()) {
    std::string whole = store_text::trimmed(*text);
    if (!whole.empty()) bullets.push_back(std::move(whole));
  }
  return bullets;
}

JSONArray LocalStore::meetingSegments(const std::string& sessionId) {
  // The left join keeps a segment whose speaker has no row; its speakerId then comes from sp.id as
  // null and its name becomes "Unknown". An empty cleaned text counts as absent, so the raw text
  // is shown. The column numbers below follow this list from 0, so a new column belongs at the
  // end.
  auto statement = prepareBound(
      "SELECT t.id, sp.id, sp.display_name, COALESCE(NULLIF(t.cleaned_text, ''), t.raw_text, ''), t.start_ms, "
      "t.end_ms, t.confidence, t.overlap FROM transcript_segments t LEFT JOIN speakers sp ON sp.id = t.speaker_id "
      "WHERE t.session_id = ? ORDER BY t.segment_index",
      {sessionId});
  JSONArray segments;
  while (statement.stepResult() == SQLITE_ROW) {
    const auto speakerId = statement.optionalText(1);
    const auto startMs = statement.optionalInteger(4);
    const auto endMs = statement.optionalInteger(5);
    const auto confidence = statement.optionalReal(6);
    JSONObject segment;
    segment["id"] = statement.text(0);
    segment["speakerId"] = valueOrNull(speakerId);
    segment["speaker"] = statement.optionalText(2).value_or("Unknown");
    segment["text"] = statement.text(3);
    // The text form shows "0:00" for a start that is unknown as well as for one at zero; startMs
    // tells them apart, being null for the first.
    segment["time"] = clockTime(startMs);
    segment["startMs"] = valueOrNull(startMs);
    segment["endMs"] = valueOrNull(endMs);
    segment["confidence"] = valueOrNull(confidence);
    segment["overlap"] = statement.integer(7) == 1;
    segments.emplace_back(std::move(segment));
  }
  return segments;
}

std::optional<JSONValue> LocalStore::meetingCitations(const std::string& sessionId) {
  // Ordered by rowid, so that the event inserted last is found even when two carry the same time.
  auto statement = prepareBound(
      "SELECT detail_json FROM audit_events WHERE event_type = 'meeting.notes_generated' AND entity_id = ? "
      "ORDER BY rowid DESC LIMIT 1",
      {sessionId});
  if (statement.stepResult() != SQLITE_ROW) return std::nullopt;
  try {
    const JSONValue detail = foundation::parseJSON(statement.text(0));
    // The pointer leads into detail, which ends with this block, so the value itself is returned.
    if (const JSONValue* citations = detail.member("citations")) return *citations;
  } catch (const foundation::JSONError&) {
    // A detail that does not decode carries no citations.
  }
  return std::nullopt;
}

// Builds the review afresh from the tables on each call, which is why relabelMeetingSpeaker and
// exportMeetingReview use it to get current names and texts. It gives no value when there is no
// such meeting.
std::optional<JSONValue> LocalStore::meetingReview(const std::optional<std::string>& sessionId) {
  std::string id;
  std::string title;
  {
    // An empty id counts as none and selects the latest meeting. That lookup leaves deleted
    // meetings out, while an explicit id finds a meeting in any status.
    const bool byId = sessionId && !sessionId->empty();
    auto statement = byId ? prepareBound("SELECT id, title FROM capture_sessions WHERE id = ? AND kind = 'meeting'",
                                         {*sessionId})
                          : prepareBound(
                                "SELECT id, title FROM capture_sessions WHERE kind = 'meeting' AND status <> 'deleted' "
                                "ORDER BY started_at DESC, created_at DESC LIMIT 1",
                                {});
    if (statement.stepResult() != SQLITE_ROW) return std::nullopt;
    id = statement.text(0);
    title = statement.text(1);
  }
  std::map<std::string, std::string> artifacts;
  {
    // In rowid order a later row overwrites an earlier one of its type, so the newest counts.
    auto statement = prepareBound(
        "SELECT artifact_type, content_markdown FROM meeting_artifacts WHERE session_id = ? ORDER BY rowid", {id});
    while (statement.stepResult() == SQLITE_ROW) artifacts[statement.text(0)] = statement.text(1);
  }
  JSONArray segments = meetingSegments(id);
  std::string summary;
  // Goes by whether the row exists, not by its content: a stored but empty summary stays empty.
  // Only a meeting without the row gets its transcript instead, joined by single spaces with empty
  // texts left out, so "Hi", "" and "there" give "Hi there".
  if (auto found = artifacts.find("summary"); found != artifacts.end()) {
    summary = found->second;
  } else {
    for (const auto& segment : segments) {
      const JSONValue* text = segment.member("text");
      if (text == nullptr || text->asString() == nullptr || text->asString()->empty()) continue;
      if (!summary.empty()) summary += ' ';
      summary += *text->asString();
    }
  }
  // A missing artifact gives an empty array, so the three lists are present in the review even
  // before notes are generated.
  auto bulletsOf = [&](const char* type) {
    auto found = artifacts.find(type);
    return textList(markdownBullets(found != artifacts.end() ? std::optional<std::string>(found->second)
                                                             : std::nullopt));
  };
  // The segments are moved away here, so the summary fallback that reads them has to come first.
  JSONObject review{{"id", id},
                    {"title", title.empty() ? "Vantle Meeting" : title},
                    {"summary", summary},
                    {"segments", std::move(segments)},
                    {"decisions", bulletsOf("decisions")},
                    {"actionItems", bulletsOf("action-items")},
                    {"openQuestions", bulletsOf("open-questions")}};
  // Without citations the key is left out, not set to null.
  if (auto citations = meetingCitations(id)) review["citations"] = *citations;
  return JSONValue(std::move(review));
}

// Changes the name in the speakers row alone. Segments hold only the speaker's id and
// meetingSegments joins the name in, so all turns of that speaker show the new one. The speaker
// may be given as "m1-speaker-1" or "speaker-1"; the session condition keeps the short form from
// matching other meetings.
std::optional<JSONValue> LocalStore::relabelMeetingSpeaker(const std::string& sessionId, const std::string& speakerId,
                                                           const std::string& displayName) {
  const std::string name = store_text::trimmed(displayName);
  if (name.empty()) throw SpikeError::socketFailed("speaker name is required");
  {
    // Inside a transaction so that a match of several rows changes none.
    WriteTransaction transaction(*this);
    // totalChanges is a running count, so the difference around the UPDATE is the number of rows
    // it changed. Nothing else may write between the two readings. Both 0 and more than 1 are
    // refused, and leaving without a commit undoes the update.
    const std::int64_t before = database_.totalChanges();
    execute(
        "UPDATE speakers SET display_name = ?, updated_at = ? "
        "WHERE session_id = ? AND (id = ? OR diarization_label = ?)",
        {name, now(), sessionId, speakerId, speakerId});
    if (database_.totalChanges() - before != 1) throw SpikeError::socketFailed("speaker not found in meeting");
    execute(
        "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
        "VALUES (?, 'meeting.speaker_relabelled', 'capture_session', ?, ?)",
        {record_ids::lowerCaseUUID(), sessionId,
         detailJSON(JSONObject{{"display_name", name}, {"speaker_id", speakerId}})});
    transaction.commit();
  }
  // Read after the commit, so the review returned already has the new name.
  return meetingReview(sessionId);
}

MeetingReviewExport LocalStore::exportMeetingReview(const std::string& sessionId, const std::string& format) {
  const auto review = meetingReview(sessionId);
  if (!review || review->asObject() == nullptr) throw SpikeError::socketFailed("meeting review not found");
  // The fallback replaces a member that is absent or not a string; an empty string is kept.
  auto textMember = [&](const JSONValue& object, const char* key, const std::string& fallback) {
    const JSONValue* value = object.member(key);
    return value != nullptr && value->asString() != nullptr ? *value->asString() : fallback;
  };
  std::string transcript;
  bool first = true;
  if (const JSONValue* segments = review->member("segments"); segments != nullptr && segments->asArray() != nullptr) {
    for (const auto& segment : *segments->asArray()) {
      if (segment.asObject() == nullptr) continue;
      // Line breaks go between segments, as in "Ann: hello" and "Bob: hi" on two lines; the final
      // one is added with the rest of the document below.
      if (!first) transcript += '\n';
      first = false;
      transcript += textMember(segment, "speaker", "Unknown") + ": " + textMember(segment, "text", "");
    }
  }
  const std::string markdown = "# " + textMember(*review, "title", "Vantle Meeting") + "\n\n## Summary\n" +
                               textMember(*review, "summary", "") + "\n\n## Speaker transcript\n" + transcript + "\n";
  std::string fileName = sessionId;
  // A slash in the id would otherwise point into a subfolder: "a/b" becomes "a-b.md".
  std::replace(fileName.begin(), fileName.end(), '/', '-');
  const fs::path folder = storePath_.parent_path() / "Exports";
  foundation::createDirectories(folder);
  const fs::path file = folder / (fileName + ".md");
  // The name depends only on the session, so another export replaces the file. Writing atomically
  // means that a reader finds either the old content or the new, not a part.
  foundation::writeFileAtomically(file, markdown);
  // Recorded after the file is written, so a failed write leaves no record of an export. Each
  // export adds a row, even when the file is replaced. The format is only noted here; the content
  // is Markdown whatever it says.
  execute(
      "INSERT INTO export_records (id, session_id, target, format, local_path, destination_label) "
      "VALUES (?, ?, 'markdown', ?, ?, 'meeting review export')",
      {record_ids::lowerCaseUUID(), sessionId, format, file.string()});
  return {file, *review};
}

}  // namespace stenor
