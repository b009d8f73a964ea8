// LocalStore: the rows of one dictation, from live draft to delivery.

#include "stenor/store/local_store.h"

#include <sqlite3.h>

#include <system_error>

#include "foundation/file_io.h"
#include "stenor/foundation/native_state_file.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/store/record_ids.h"
#include "stenor/store/store_text.h"

namespace stenor {
namespace {

constexpr std::size_t kTitleCharacters = 80;

// An empty string counts as missing. The result refers to one of the arguments, and a literal
// passed as fallback is a temporary, so copy or use the result within the same statement.
const std::string& nonEmptyOr(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

// The desktop application's switch: only state.localData.rawAudioRetentionEnabled
// being JSON true keeps the audio; any problem with the document means off.
bool rawAudioRetentionEnabled(const fs::path& storeFolder) {
  // The settings document lies beside the database. Without readable text the switch counts as
  // off, and discardDictationAudio then deletes the recording.
  const auto text = NativeStateFile::readText(storeFolder / "local-product-state.json", "Vantle's local data settings",
                                              std::chrono::system_clock::now());
  if (!text) return false;
  try {
    const JSONValue document = foundation::parseJSON(*text);
    const JSONValue* state = document.member("state");
    const JSONValue* localData = state != nullptr ? state->member("localData") : nullptr;
    const JSONValue* enabled = localData != nullptr ? localData->member("rawAudioRetentionEnabled") : nullptr;
    // JSON true passes; the string "true" does not, because asBool gives no value for it.
    return enabled != nullptr && enabled->asBool() != nullptr && *enabled->asBool();
  } catch (const std::exception&) {
    return false;
  }
}

struct Delivery {
  const char* word;
  const char* exportLabel;  // nullptr: no export record
  bool pasted;
  bool copied;
};

// The reason matters only for failed: needs-accessibility is recorded as a copy to the clipboard
// with its export record, another reason as a plain failure. The last line covers values outside
// the enumeration.
Delivery deliveryOf(DictationOutcomeCase outcome, const std::string& reason) {
  switch (outcome) {
    case DictationOutcomeCase::inserted: return {"inserted", "focused app paste", true, false};
    case DictationOutcomeCase::copied: return {"copied", "clipboard", false, true};
    case DictationOutcomeCase::copiedNoTarget: return {"copiedNoTarget", "clipboard", false, true};
    case DictationOutcomeCase::copiedSecureInput: return {"copiedSecureInput", "clipboard", false, true};
    case DictationOutcomeCase::saved: return {"saved", nullptr, false, false};
    case DictationOutcomeCase::failed:
      if (reason == "needs-accessibility") return {"failed", "clipboard", false, true};
      return {"failed", nullptr, false, false};
    case DictationOutcomeCase::nothingHeard: return {"nothingHeard", nullptr, false, false};
  }
  return {"failed", nullptr, false, false};
}

}  // namespace

// A partial replaces the draft as a whole. The first one inserts segment 0; later ones meet the
// conflict on session and index and update that row. The full text goes to raw_text and only its
// first 80 characters to the title. The title changes only while the status is recording, the
// segment also while it is processing.
void LocalStore::updateCaptureDraft(const std::string& sessionId, std::string_view text) {
  const std::string draft = store_text::trimmed(text);
  if (draft.empty()) return;
  execute("UPDATE capture_sessions SET title = ?, updated_at = ? WHERE id = ? AND status = 'recording'",
          {store_text::characterPrefix(draft, kTitleCharacters), now(), sessionId});
  // Only a capture still in progress takes a draft: a partial that arrives
  // after the save must not overwrite the final text and drop its cleanup.
  execute(
      "INSERT INTO transcript_segments (id, session_id, segment_index, raw_text) "
      "SELECT ?, ?, 0, ? WHERE EXISTS (SELECT 1 FROM capture_sessions "
      "WHERE id = ? AND status IN ('recording', 'processing')) "
      "ON CONFLICT(session_id, segment_index) DO UPDATE SET raw_text = excluded.raw_text, cleaned_text = NULL",
      {sessionId + "-segment-0", sessionId, draft, sessionId});
}

// Does nothing, without an error, if the session is unknown or no longer in progress, so a
// finished capture keeps its status.
void LocalStore::failCaptureDraft(const std::string& sessionId, const std::string& reason) {
  execute(
      "UPDATE capture_sessions SET status = 'failed', ended_at = ?, failure_reason = ?, updated_at = ? "
      "WHERE id = ? AND status IN ('recording', 'processing')",
      {now(), reason, now(), sessionId});
}

// Takes no session id and fails all captures in progress, so it must run while none is live. A
// reason already stored survives: NULLIF turns an empty one into NULL and COALESCE then picks the
// default text, while 'mic lost' stays.
void LocalStore::recoverInterruptedCaptures() {
  const std::string stamp = now();
  execute(
      "UPDATE capture_sessions SET status = 'failed', ended_at = ?, "
      "failure_reason = COALESCE(NULLIF(failure_reason, ''), 'Capture interrupted before final transcription.'), "
      "updated_at = ? WHERE status IN ('recording', 'processing')",
      {stamp, stamp});
}

// The file goes first and the rows after it: if the removal throws, the rows still name the file
// that is left. The asset row itself stays, with a deletion time, an empty path and size 0.
void LocalStore::discardDictationAudio(const std::string& sessionId, const fs::path& audio) {
  if (rawAudioRetentionEnabled(storePath_.parent_path())) return;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as there
  // and is removed.
  if (fs::exists(fs::symlink_status(audio, ec))) {
    if (!fs::remove(audio, ec) && ec) {
      throw foundation::PlatformError::fromErrno(ec.value(), "remove the dictation audio", audio.string());
    }
  }
  execute("UPDATE audio_assets SET deleted_at = ?, local_path = '', byte_size = 0 WHERE session_id = ?",
          {now(), sessionId});
}

// The rows every finished capture has: the session, its audio asset, the
// speech model in the inventory and the speech run.
void LocalStore::writeCompletedCapture(const CompletedCapture& capture) {
  // Opens no transaction of its own, so the caller must hold one to keep the rows together. The
  // audio and run ids are built from the session's, which lets a second save replace the rows of
  // the first.
  const std::string& sessionId = capture.sessionId;
  const std::string& audioPath = capture.audioPath;
  const std::string& stamp = capture.now;
  // An update in place, because REPLACE would delete the draft's row and lose the columns not
  // listed here. started_at is left out of the update, so the start noted when recording began
  // survives; a session saved without an earlier row gets the stamp as both start and end.
  execute(
      "INSERT INTO capture_sessions (id, kind, product_mode, title, status, started_at, ended_at, "
      "source_platform, capture_mode, language_hint, failure_reason, updated_at) "
      "VALUES (?, ?, ?, ?, 'completed', ?, ?, 'mac', ?, 'en', NULL, ?) "
      "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, product_mode = excluded.product_mode, "
      "title = excluded.title, status = excluded.status, ended_at = excluded.ended_at, "
      "source_platform = excluded.source_platform, capture_mode = excluded.capture_mode, "
      "language_hint = excluded.language_hint, failure_reason = NULL, updated_at = excluded.updated_at",
      {sessionId, capture.kind, capture.productMode, capture.title, stamp, stamp, capture.captureMode, stamp});
  // REPLACE writes a new row, so a deletion time or size left by an earlier discard goes back to
  // the column's default.
  execute("INSERT OR REPLACE INTO audio_assets (id, session_id, local_path, format) VALUES (?, ?, ?, ?)",
          {sessionId + "-audio", sessionId, audioPath, store_text::audioFormat(audioPath)});
  const std::string modelId = nonEmptyOr(capture.asrModelId, "configured-command-asr");
  // Sessions share the inventory row: the first one to use a model adds it, and IGNORE leaves it
  // alone afterwards, even if family or runtime differ.
  execute(
      "INSERT OR IGNORE INTO model_inventory (id, task, provider, model_name, family, runtime, preset_lane, "
      "distribution_mode, redistribution_status, benchmark_status, is_installed) "
      "VALUES (?, 'asr', 'configured-command', ?, ?, ?, 'custom', 'user-supplied-or-benchmark-only', "
      "'review-required', 'prototype-command', 1)",
      {modelId, modelId, nonEmptyOr(capture.asrFamily, "configured-command"),
       nonEmptyOr(capture.asrRuntimeId, "configured-command")});
  execute(
      "INSERT OR REPLACE INTO model_runs (id, session_id, model_id, task, started_at, ended_at, input_ref, "
      "output_ref, status) VALUES (?, ?, ?, 'asr', ?, ?, ?, 'transcript_segments', 'completed')",
      {sessionId + "-asr", sessionId, modelId, capture.runStartedAt.value_or(stamp), stamp, audioPath});
}

// A plain INSERT with an id from the caller, so repeated saves or deliveries add records. The
// target column says clipboard for a paste too; the label tells them apart.
void LocalStore::insertExportRecord(const std::string& id, const std::string& sessionId,
                                    const std::string& destinationLabel) {
  execute(
      "INSERT INTO export_records (id, session_id, target, format, destination_label) "
      "VALUES (?, ?, 'clipboard', 'text/plain', ?)",
      {id, sessionId, destinationLabel});
}

void LocalStore::saveDictationSession(const std::string& sessionId, const std::string& audioPath,
                                      const std::string& rawText, const std::optional<std::string>& cleanedText,
                                      const std::optional<std::string>& asrModelId,
                                      const std::optional<std::string>& asrRuntimeId,
                                      const std::optional<std::string>& asrFamily, const std::string& captureMode,
                                      const std::string& mode, const std::optional<std::string>& customPrompt,
                                      std::optional<bool> copied, std::optional<bool> pasted,
                                      std::optional<foundation::SystemTime> recognitionStartedAt) {
  // An empty cleaned text still counts as waited; only a missing one gives false. copied and
  // pasted are left out when unknown, which differs from false.
  JSONObject detail{{"mode", mode},
                    {"custom_prompt", customPrompt ? JSONValue(*customPrompt) : JSONValue()},
                    {"llm_cleanup_waited", cleanedText.has_value()}};
  if (copied) detail["copied"] = *copied;
  if (pasted) detail["pasted"] = *pasted;
  const std::string detailText = detailJSON(detail);
  // Read once, so that the end stamp and the export ids of this save share one moment.
  const auto wall = clock_.wallNow();
  const std::string stamp = foundation::iso8601(wall);

  // One transaction: a failure part-way leaves the previous rows whole
  // instead of a "completed" session without its transcript.
  WriteTransaction transaction(*this);
  // The session has to exist before the rows that refer to it. A cleaned text that is present but
  // empty gives an empty title, not the raw text.
  writeCompletedCapture({.sessionId = sessionId,
                         .kind = "dictation",
                         .productMode = store_text::productLane(mode),
                         .title = store_text::characterPrefix(cleanedText.value_or(rawText), kTitleCharacters),
                         .audioPath = audioPath,
                         .captureMode = captureMode,
                         .asrModelId = asrModelId,
                         .asrRuntimeId = asrRuntimeId,
                         .asrFamily = asrFamily,
                         .now = stamp,
                         .runStartedAt = recognitionStartedAt ? std::optional(foundation::iso8601(*recognitionStartedAt))
                                                              : std::nullopt});
  // A missing cleaned text is stored as an empty string; latestDictationText treats that as absent
  // and falls back to raw_text.
  execute(
      "INSERT OR REPLACE INTO transcript_segments (id, session_id, audio_asset_id, segment_index, raw_text, "
      "cleaned_text, model_run_id) VALUES (?, ?, ?, 0, ?, ?, ?)",
      {sessionId + "-segment-0", sessionId, sessionId + "-audio", rawText, cleanedText.value_or(""),
       sessionId + "-asr"});
  if (copied.value_or(false)) insertExportRecord(record_ids::sessionStyleId(wall), sessionId, "clipboard");
  if (pasted.value_or(false)) insertExportRecord(record_ids::sessionStyleId(wall), sessionId, "focused app paste");
  // Replaced, not inserted: saving the same session again must not fail on
  // the audit row after every other row was rewritten.
  execute(
      "INSERT OR REPLACE INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
      "VALUES (?, 'dictation.completed', 'capture_session', ?, ?)",
      {sessionId + "-audit-completed", sessionId, detailText});
  transaction.commit();
}

// Turns the outcome into an audit event and, where the text went out by clipboard or paste, an
// export record. Delivering again replaces the audit row, whose id is fixed per session, but adds
// another export record.
void LocalStore::recordDictationDelivery(const std::string& sessionId, DictationOutcomeCase outcome,
                                         const std::string& reason, const std::optional<std::string>& appBundleId,
                                         const std::optional<std::string>& appName) {
  const Delivery delivery = deliveryOf(outcome, reason);
  JSONObject detail{{"outcome", delivery.word}, {"pasted", delivery.pasted}, {"copied", delivery.copied},
                    {"reason", reason}};
  if (appBundleId) detail["app_bundle_id"] = *appBundleId;
  if (appName) detail["app_name"] = *appName;
  const std::string detailText = detailJSON(detail);

  WriteTransaction transaction(*this);
  if (delivery.exportLabel != nullptr) {
    insertExportRecord(record_ids::sessionStyleId(clock_.wallNow()), sessionId, delivery.exportLabel);
  }
  execute(
      "INSERT OR REPLACE INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
      "VALUES (?, 'dictation.delivered', 'capture_session', ?, ?)",
      {sessionId + "-audit-delivered", sessionId, detailText});
  transaction.commit();
}

// Deletes a session only while it is still recording; otherwise it changes nothing and returns
// false. The check and the deletions share a transaction, so a failure part-way does not leave a
// session without its children. Audit events and the model inventory are not among the tables
// cleared.
bool LocalStore::discardRecordingSession(const std::string& sessionId) {
  WriteTransaction transaction(*this);
  if (scalarInt("SELECT COUNT(*) FROM capture_sessions WHERE id = ? AND status = 'recording'", {sessionId}) == 0) {
    transaction.commit();
    return false;
  }
  // Children before parents: segments point at speakers, audio and runs,
  // artifacts at runs, and everything at the session.
  for (const char* table :
       {"transcript_segments", "meeting_artifacts", "export_records", "speakers", "model_runs", "audio_assets"}) {
    execute(std::string("DELETE FROM ") + table + " WHERE session_id = ?", {sessionId});
  }
  execute("DELETE FROM capture_sessions WHERE id = ? AND status = 'recording'", {sessionId});
  transaction.commit();
  return true;
}

std::string LocalStore::latestDictationText() {
  // An empty cleaned text becomes NULL and gives way to the raw one. Live drafts are skipped by
  // status, and the last sort key picks the first segment when a session has several.
  auto statement = database_.prepare(
      "SELECT COALESCE(NULLIF(t.cleaned_text, ''), t.raw_text) FROM capture_sessions s "
      "JOIN transcript_segments t ON t.session_id = s.id "
      "WHERE s.kind = 'dictation' AND s.status = 'completed' "
      // Stamps are whole seconds: within one, the session inserted last is the latest.
      "ORDER BY s.started_at DESC, s.created_at DESC, s.rowid DESC, t.segment_index ASC LIMIT 1");
  // Both no matching row and a row without any text count as nothing to recover.
  if (statement.stepResult() != SQLITE_ROW || statement.isNull(0)) throw SpikeError::noRecoverableDictation();
  return statement.text(0);
}

}  // namespace stenor
