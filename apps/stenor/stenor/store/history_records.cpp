// LocalStore: the history list, the data summary, deletion and retention.

#include "stenor/store/local_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "stenor/store/store_text.h"

namespace stenor {
namespace {

// The tables that hang off a session, in the order previews report them.
// Constant names: the only SQL text not fixed at compile time is built from these.
constexpr std::array<const char*, 6> kRelatedTables = {"audio_assets",      "speakers",      "transcript_segments",
                                                       "meeting_artifacts", "model_runs",    "export_records"};

// Deleted children first so that foreign keys hold at every step.
constexpr std::array<const char*, 6> kDeletionOrder = {"transcript_segments", "meeting_artifacts", "export_records",
                                                       "model_runs",          "speakers",          "audio_assets"};

// Selects one row per session by joining at most one row from each side table where it can: the
// run joins pick a single id through a LIMIT 1 subquery, and the delivery join builds the audit id
// from the session id. NULLIF turns '' into NULL so that COALESCE moves on past blank text as well
// as missing text. The duration falls back from the longest audio asset to the start-to-end span
// in milliseconds. Soft-deleted sessions are not filtered out. historyRow reads the columns by
// position, so the SELECT order and its indexes must change together.
constexpr const char* kHistoryQuery = R"sql(
SELECT s.id, s.kind,
  COALESCE(NULLIF(s.title, ''), NULLIF(seg.cleaned_text, ''), NULLIF(seg.raw_text, ''), 'Local capture'),
  s.started_at,
  COALESCE(NULLIF(seg.cleaned_text, ''), NULLIF(seg.raw_text, ''), ''),
  COALESCE(NULLIF(inv.model_name, ''), NULLIF(run.model_id, ''), 'Local command runtime'),
  COALESCE(NULLIF(s.product_mode, ''), CASE WHEN s.kind = 'meeting' THEN 'meet' ELSE 'talk' END),
  EXISTS (SELECT 1 FROM audio_assets a WHERE a.session_id = s.id AND a.deleted_at IS NULL),
  s.status,
  EXISTS (SELECT 1 FROM export_records e WHERE e.session_id = s.id),
  seg.cleaned_text,
  EXISTS (SELECT 1 FROM speakers sp WHERE sp.session_id = s.id),
  seg.raw_text,
  COALESCE((SELECT MAX(a.duration_ms) FROM audio_assets a WHERE a.session_id = s.id),
           CAST((julianday(s.ended_at) - julianday(s.started_at)) * 86400000 AS INTEGER)),
  COALESCE(NULLIF(cleanup_model.model_name, ''), cleanup.model_id),
  run.model_id,
  cleanup.model_id,
  json_extract(delivery.detail_json, '$.app_bundle_id'),
  json_extract(delivery.detail_json, '$.app_name')
FROM capture_sessions s
LEFT JOIN transcript_segments seg ON seg.session_id = s.id AND seg.segment_index = 0
LEFT JOIN model_runs run ON run.id = (
  SELECT r.id FROM model_runs r WHERE r.session_id = s.id AND r.task = 'asr' ORDER BY r.id LIMIT 1)
LEFT JOIN model_inventory inv ON inv.id = run.model_id
LEFT JOIN model_runs cleanup ON cleanup.id = (
  SELECT c.id FROM model_runs c WHERE c.session_id = s.id AND c.task = 'cleanup' AND c.status = 'completed'
  ORDER BY c.ended_at DESC, c.id DESC LIMIT 1)
LEFT JOIN model_inventory cleanup_model ON cleanup_model.id = cleanup.model_id
LEFT JOIN audit_events delivery ON delivery.id = s.id || '-audit-delivered'
  AND delivery.event_type = 'dictation.delivered' AND json_valid(delivery.detail_json)
  AND json_extract(delivery.detail_json, '$.outcome') = 'inserted'
ORDER BY s.started_at DESC, s.created_at DESC
LIMIT ?
)sql";

// Leaves the key out altogether for a missing or empty value, so readers of a row test for absence
// and do not meet null or "".
void putIfNotEmpty(JSONObject& row, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) row[key] = *value;
}

// Turns the current row of kHistoryQuery into the JSON shape of the history list. The numbers are
// zero-based positions in that SELECT.
JSONObject historyRow(const sqlite::Statement& statement) {
  const std::string kind = statement.text(1);
  // The query already ends these columns in the same fallback texts, so a changed default has to
  // be changed in both places.
  auto orDefault = [&](int column, const char* fallback) {
    std::string value = statement.text(column);
    return value.empty() ? std::string(fallback) : value;
  };
  JSONObject row;
  row["id"] = statement.text(0);
  row["kind"] = kind == "meeting" ? "Meeting" : "Dictation";
  row["title"] = orDefault(2, "Local capture");
  row["createdAt"] = statement.text(3);
  row["summary"] = statement.text(4);
  row["model"] = orDefault(5, "Local command runtime");
  row["mode"] = orDefault(6, kind == "meeting" ? "meet" : "talk");
  // Column 7 asks for an asset row whose deleted_at is NULL and does not look at the disk. After
  // applyAudioRetention has stamped a session's assets, the answer becomes "Transcript only".
  row["retention"] = statement.integer(7) != 0 ? "Audio retained" : "Transcript only";
  // Every status other than "deleted" counts as active here, a failed capture included.
  row["lifecycle"] = statement.text(8) == "deleted" ? "deleted" : "active";
  row["exported"] = statement.integer(9) != 0;
  // Cleaned text made of whitespace alone does not count as a rewrite, hence the trim before the
  // test.
  row["rewritten"] = !store_text::trimmed(statement.text(10)).empty();
  row["reviewable"] = kind == "meeting";
  row["speakerAware"] = statement.integer(11) != 0;
  putIfNotEmpty(row, "sourceText", statement.optionalText(12));
  // A zero or negative span, such as an end time before the start time, is dropped and not shown
  // as a length.
  if (auto duration = statement.optionalInteger(13); duration && *duration > 0) row["durationMs"] = *duration;
  putIfNotEmpty(row, "cleanupModel", statement.optionalText(14));
  putIfNotEmpty(row, "modelId", statement.optionalText(15));
  putIfNotEmpty(row, "cleanupModelId", statement.optionalText(16));
  // The app name is nested under the bundle id, so a delivery without a bundle id yields no
  // targetApp even if a name was recorded.
  if (auto bundleId = statement.optionalText(17); bundleId && !bundleId->empty()) {
    JSONObject app{{"bundleId", *bundleId}};
    putIfNotEmpty(app, "name", statement.optionalText(18));
    row["targetApp"] = std::move(app);
  }
  return row;
}

// The shared refusal answer. recordId is null when no session was selected, and the trimmed id
// when one was named but not found.
JSONObject blocked(const std::string& message, JSONValue recordId) {
  return JSONObject{{"status", "blocked"}, {"message", message}, {"recordId", std::move(recordId)}};
}

// Removes a file that a row names; false when there was none or it stayed.
bool removeFileAt(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as present and remove
  // takes the link, not its target. The error_code overloads report a filesystem failure as false
  // instead of throwing.
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec) && !ec;
}

}  // namespace

JSONArray LocalStore::historyRows(std::int64_t limit) {
  auto statement = database_.prepare(kHistoryQuery);
  // The limit is forced into a fixed range before it is bound, so zero, negative and huge requests
  // still give a valid LIMIT: 0 becomes 1 and 10000 becomes 500.
  statement.bindInt(1, store_text::clampedListLimit(limit));
  JSONArray rows;
  while (statement.stepResult() == SQLITE_ROW) rows.emplace_back(historyRow(statement));
  return rows;
}

JSONValue LocalStore::localDataSummary(const std::string& storagePath) {
  const std::int64_t active = scalarInt("SELECT COUNT(*) FROM capture_sessions WHERE status <> 'deleted'");
  const std::int64_t deleted = scalarInt("SELECT COUNT(*) FROM capture_sessions WHERE status = 'deleted'");
  // Counts asset rows already stamped by applyAudioRetention, not those whose retained_until has
  // merely passed. Deleting a session removes its asset rows, so this number can go down again.
  const std::int64_t expiredAudio = scalarInt("SELECT COUNT(*) FROM audio_assets WHERE deleted_at IS NOT NULL");
  const std::int64_t exports = scalarInt("SELECT COUNT(*) FROM export_records");
  const std::int64_t audits = scalarInt("SELECT COUNT(*) FROM audit_events");
  return JSONObject{{"activeSessionCount", active},  {"deletedSessionCount", deleted},
                    {"expiredAudioCount", expiredAudio}, {"exportRecordCount", exports},
                    {"auditEventCount", audits},     {"storage", storagePath},
                    {"retention", "local-only"}};
}

// Runs one COUNT per related table for a single session. Table names cannot be bound as SQL
// parameters, so they are joined in from kRelatedTables while the session id is bound.
std::map<std::string, std::int64_t> LocalStore::relatedSessionCounts(const std::string& sessionId) {
  std::map<std::string, std::int64_t> counts;
  for (const char* table : kRelatedTables) {
    counts[table] = scalarInt(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_id = ?", {sessionId});
  }
  return counts;
}

// Looks up what a deletion would affect without changing anything. deleteSession calls it first,
// so its blocked answers are also the validation for the real deletion.
JSONValue LocalStore::previewDeleteSession(const std::optional<std::string>& sessionId, bool hard) {
  // A missing id and a blank one meet here: nullopt becomes "", and " \n" trims to "".
  const std::string id = store_text::trimmed(sessionId.value_or(""));
  if (id.empty()) return blocked("Select a local history item before deleting.", nullptr);
  std::string kind, title, status;
  {
    // The status is read but not tested, so a session that is already soft-deleted can be
    // previewed again and then hard-deleted. The values are copied out because the statement ends
    // with this block.
    auto statement = prepareBound("SELECT kind, title, status FROM capture_sessions WHERE id = ?", {id});
    if (statement.stepResult() != SQLITE_ROW) return blocked("Local history item was not found in the local store.", id);
    kind = statement.text(0);
    title = statement.text(1);
    status = statement.text(2);
  }
  JSONObject counts;
  for (const auto& [table, n] : relatedSessionCounts(id)) counts[table] = n;
  JSONArray audioPaths;
  {
    // Assets cleaned up by retention have an empty local_path and are skipped, though
    // relatedCounts still includes their rows.
    auto statement =
        prepareBound("SELECT local_path FROM audio_assets WHERE session_id = ? AND local_path <> '' ORDER BY id", {id});
    while (statement.stepResult() == SQLITE_ROW) audioPaths.emplace_back(statement.text(0));
  }
  // Exactly one of wouldRemoveSessionRow and wouldMarkSessionDeleted is true, depending on hard.
  // The title falls back to the id, which is what a soft-deleted session shows once its title has
  // been cleared.
  return JSONObject{
      {"status", "prepared"},
      {"message", hard ? "Hard delete is ready for this local history item."
                       : "Delete preview is ready for this local history item."},
      {"recordId", id},
      {"sessionId", id},
      {"kind", kind},
      {"title", title.empty() ? id : title},
      {"currentStatus", status},
      {"hard", hard},
      {"wouldRemoveSessionRow", hard},
      {"wouldMarkSessionDeleted", !hard},
      {"relatedCounts", std::move(counts)},
      {"audioPaths", std::move(audioPaths)},
      {"destructive", true},
  };
}

// Deletes the session's files, then its related rows, and ends with an audit event. Soft deletion
// keeps the session row as a marker, while hard deletion removes that too. A preview that is not
// "prepared" is handed back unchanged.
JSONValue LocalStore::deleteSession(const std::optional<std::string>& sessionId, bool hard) {
  JSONValue preview = previewDeleteSession(sessionId, hard);
  const JSONValue* status = preview.member("status");
  const JSONValue* previewId = preview.member("sessionId");
  if (status == nullptr || !(*status == JSONValue("prepared")) || previewId == nullptr ||
      previewId->asString() == nullptr) {
    return preview;
  }
  // Taken from the preview and not from the argument, because the preview holds the trimmed id: "
  // m1 " is deleted as "m1".
  const std::string sid = *previewId->asString();
  const std::string stamp = now();

  // Files go first and are not restored by a rollback.
  JSONArray removedAudio;
  {
    // The paths must be read before the transaction, since the asset rows holding them are deleted
    // in it. Each outcome is kept for the audit detail, so a file that could not be removed stays
    // on record as removed_file false.
    auto statement = prepareBound("SELECT id, local_path FROM audio_assets WHERE session_id = ? ORDER BY id", {sid});
    while (statement.stepResult() == SQLITE_ROW) {
      removedAudio.emplace_back(
          JSONObject{{"audio_id", statement.text(0)}, {"removed_file", removeFileAt(statement.text(1))}});
    }
  }
  const std::string event = hard ? "capture_session.hard_deleted" : "capture_session.deleted";
  const std::string detail = detailJSON(JSONObject{{"audio_assets", std::move(removedAudio)}, {"hard", hard}});

  // Everything from here to commit() succeeds or fails together. If a statement throws, including
  // the audit insert, the rows remain as they were.
  WriteTransaction transaction(*this);
  for (const char* table : kDeletionOrder) {
    execute(std::string("DELETE FROM ") + table + " WHERE session_id = ?", {sid});
  }
  if (hard) {
    execute("DELETE FROM capture_sessions WHERE id = ?", {sid});
  } else {
    // The marker row loses its title and failure reason but keeps its id, kind and start time, so
    // the history list can still show it as deleted.
    execute(
        "UPDATE capture_sessions SET status = 'deleted', title = NULL, failure_reason = NULL, updated_at = ? "
        "WHERE id = ?",
        {stamp, sid});
  }
  // The event name and millisecond clock in the id keep a soft and a later hard deletion of the
  // same session apart. The event lives in audit_events, which is not among the tables emptied
  // above.
  execute(
      "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
      "VALUES (?, ?, 'capture_session', ?, ?)",
      {event + "-" + sid + "-" + std::to_string(millisecondClock()), event, sid, detail});
  transaction.commit();

  return JSONObject{
      {"status", "saved"},
      {"message", hard ? "Local history item was permanently deleted from the local store."
                       : "Local history item was deleted from the local store."},
      {"recordId", sid},
      {"sessionId", sid},
      {"hard", hard},
      {"remainingStatus", hard ? JSONValue() : JSONValue("deleted")},
      {"auditEventRecorded", true},
  };
}

// Removes audio whose retention time has come while leaving the session and its transcript in
// place.
JSONValue LocalStore::applyAudioRetention() {
  // One stamp serves for the selection, the deleted_at value and the audit detail, so the whole
  // run agrees on a single time.
  const std::string stamp = now();
  std::vector<std::pair<std::string, std::string>> expired;  // id, local path
  {
    // The comparison is inclusive, so an asset retained until exactly this stamp is expired.
    // Stamps are stored as text and need the same format to sort by time. Rows with deleted_at set
    // were handled by an earlier run.
    auto statement = prepareBound(
        "SELECT id, local_path FROM audio_assets WHERE retained_until IS NOT NULL AND retained_until <= ? "
        "AND deleted_at IS NULL ORDER BY id",
        {stamp});
    while (statement.stepResult() == SQLITE_ROW) expired.emplace_back(statement.text(0), statement.text(1));
  }
  JSONArray results;
  WriteTransaction transaction(*this);
  // The rows were collected beforehand, so the table is not being read while it is updated. A file
  // that is already gone does not stop the run: its row is marked all the same and the result says
  // removedFile false.
  for (const auto& [id, path] : expired) {
    const bool removed = removeFileAt(path);
    results.emplace_back(JSONObject{{"audioId", id}, {"removedFile", removed}});
    // Setting deleted_at keeps the row out of the next run, and the emptied path makes a later
    // deleteSession skip the file step for it.
    execute("UPDATE audio_assets SET deleted_at = ?, local_path = '', sha256 = NULL, byte_size = NULL WHERE id = ?",
            {stamp, id});
    execute(
        "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
        "VALUES (?, 'audio.retention_deleted', 'audio_asset', ?, ?)",
        {"audio.retention_deleted-" + id + "-" + std::to_string(millisecondClock()), id,
         detailJSON(JSONObject{{"removed_file", removed}, {"retained_until", stamp}})});
  }
  transaction.commit();
  const auto n = static_cast<std::int64_t>(expired.size());
  const std::string message = n == 0 ? "No expired local audio needed cleanup."
                                     : std::to_string(n) + " expired local audio item" + (n == 1 ? "" : "s") +
                                           " cleaned up.";
  return JSONObject{{"status", "saved"},           {"message", message},          {"recordId", "audio-retention"},
                    {"deletedAudioCount", n},      {"audioAssets", std::move(results)}};
}

// A soft clear lists the sessions not yet deleted, while a hard clear also lists the soft-deleted
// ones, whose marker rows still have to go.
JSONValue LocalStore::previewClearHistory(bool hard) {
  JSONArray ids;
  {
    auto statement = database_.prepare(
        hard ? "SELECT id FROM capture_sessions ORDER BY started_at DESC, created_at DESC"
             : "SELECT id FROM capture_sessions WHERE status <> 'deleted' ORDER BY started_at DESC, created_at DESC");
    while (statement.stepResult() == SQLITE_ROW) ids.emplace_back(statement.text(0));
  }
  std::map<std::string, std::int64_t> totals;
  // Starting every table at zero keeps all six keys in relatedCounts even when there are no
  // sessions to add up.
  for (const char* table : kRelatedTables) totals[table] = 0;
  for (const auto& id : ids) {
    for (const auto& [table, n] : relatedSessionCounts(*id.asString())) totals[table] += n;
  }
  JSONObject counts;
  for (const auto& [table, n] : totals) counts[table] = n;
  // Taken before ids is moved into the answer below.
  const auto n = static_cast<std::int64_t>(ids.size());
  return JSONObject{
      {"status", n == 0 ? "blocked" : "prepared"},
      {"message", n == 0 ? std::string("No local history is available to clear.")
                         : std::to_string(n) + " local history item" + (n == 1 ? "" : "s") +
                               " ready for clear-history review."},
      {"recordId", "clear-history"},
      {"hard", hard},
      {"previewSessionCount", n},
      {"sessionIds", std::move(ids)},
      {"relatedCounts", std::move(counts)},
      {"destructive", true},
  };
}

// Uses the preview as its work list and returns it unchanged when there is nothing to clear.
JSONValue LocalStore::clearHistory(bool hard) {
  JSONValue preview = previewClearHistory(hard);
  const JSONValue* status = preview.member("status");
  const JSONValue* ids = preview.member("sessionIds");
  if (status == nullptr || !(*status == JSONValue("prepared")) || ids == nullptr || ids->asArray() == nullptr) {
    return preview;
  }
  // Each deleteSession call commits its own transaction, so an exception part way through leaves
  // the earlier sessions deleted. The ids point into preview, which has to outlive the loop.
  for (const auto& id : *ids->asArray()) {
    if (const std::string* sid = id.asString()) deleteSession(*sid, hard);
  }
  return JSONObject{
      {"status", "cleared"},
      {"message", hard ? "Local history was permanently cleared from the local store."
                       : "Local history was moved to deleted audit rows in the local store."},
      {"recordId", "clear-history"},
      {"hard", hard},
      {"clearedSessionCount", static_cast<std::int64_t>(ids->asArray()->size())},
  };
}

}  // namespace stenor
