// LocalStore: custom vocabulary, the model inventory and model presets.

#include "stenor/store/local_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "stenor/store/store_text.h"

namespace stenor {
namespace {

// The answer shape shared by the writing methods. `recordId` is null when a call is refused before
// it has an id to name.
JSONObject result(const char* status, const std::string& message, JSONValue recordId) {
  return JSONObject{{"status", status}, {"message", message}, {"recordId", std::move(recordId)}};
}

// The match is exact, so callers trim first. Because setModelPreset puts the task into its
// settings key, this list also bounds which preset keys can come about.
bool isPresetTask(const std::string& task) {
  return task == "asr" || task == "diarization" || task == "llm" || task == "embedding";
}

// "hello world" gives "vocab-hello-world". A normal form holds only letters, marks, digits and
// single spaces, so turning spaces into hyphens cannot make two different forms share an id. The
// empty form gives "vocab-".
std::string vocabularyId(const std::string& normalized) {
  std::string id = "vocab-" + normalized;
  std::replace(id.begin(), id.end(), ' ', '-');
  return id;
}

// True for a directory as well as a file. The error_code overload reports a failed lookup as false
// instead of throwing, so an unreadable path counts as absent.
bool pathExists(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

}  // namespace

std::string LocalStore::normalizedVocabularyPhrase(std::string_view phrase) {
  return store_text::normalizedPhrase(phrase);
}

std::vector<std::string> LocalStore::aliasList(std::string_view text) { return store_text::trimmedLines(text); }

// Latest change first: saving an entry again or switching it on or off renews `updated_at` and so
// moves it to the top.
JSONArray LocalStore::vocabularyRows(std::int64_t limit) {
  auto statement = database_.prepare(
      "SELECT id, phrase, replacement_text, is_enabled FROM vocabulary_entries "
      "ORDER BY updated_at DESC, created_at DESC LIMIT ?");
  // A limit of 0 or less still reads one row, and anything above 500 reads at most 500.
  statement.bindInt(1, store_text::clampedListLimit(limit));
  JSONArray rows;
  while (statement.stepResult() == SQLITE_ROW) {
    // The column holds the aliases as one text with a line for each, as upsertVocabularyEntry
    // joins them. An empty text gives an empty array.
    const auto aliases = aliasList(statement.text(2));
    rows.emplace_back(JSONObject{{"id", statement.text(0)},
                                 {"phrase", statement.text(1)},
                                 {"aliases", JSONArray(aliases.begin(), aliases.end())},
                                 {"enabled", statement.integer(3) == 1}});
  }
  return rows;
}

// Entries are unique by normal form, not by spelling: "Hello World" and "hello, world!" are the
// same entry. A repeated save replaces the phrase and the whole alias list but leaves `id` and
// `is_enabled` alone, so a disabled entry stays disabled.
JSONValue LocalStore::upsertVocabularyEntry(const std::optional<std::string>& phrase,
                                            const std::vector<std::string>& aliases) {
  const std::string trimmedPhrase = store_text::trimmed(phrase.value_or(""));
  // Only a blank phrase is refused. "?!" passes, although its normal form is empty.
  if (trimmedPhrase.empty()) return result("blocked", "Add a phrase before saving vocabulary.", nullptr);
  const std::string normalized = normalizedVocabularyPhrase(trimmedPhrase);
  const std::string id = vocabularyId(normalized);
  std::string joined;
  for (const auto& alias : aliases) {
    std::string item = store_text::trimmed(alias);
    if (item.empty()) continue;
    // The separator goes in only before a further kept item, so {" a ", "", "b"} becomes "a\nb"
    // with no blank line.
    if (!joined.empty()) joined += '\n';
    joined += item;
  }
  execute(
      "INSERT INTO vocabulary_entries (id, phrase, normalized_phrase, category, replacement_text, is_enabled, "
      "updated_at) VALUES (?, ?, ?, 'custom', ?, 1, ?) "
      "ON CONFLICT(normalized_phrase) DO UPDATE SET phrase = excluded.phrase, "
      "replacement_text = excluded.replacement_text, updated_at = excluded.updated_at",
      {id, trimmedPhrase, normalized, joined, now()});
  return result("prepared", "Vocabulary entry saved locally.", id);
}

JSONValue LocalStore::setVocabularyEntryEnabled(const std::optional<std::string>& entryId, bool enabled) {
  const std::string id = store_text::trimmed(entryId.value_or(""));
  if (id.empty()) return result("blocked", "Select a vocabulary entry before changing it.", nullptr);
  // The change count is compared around the UPDATE to learn whether the id matched a row. SQLite
  // counts a matched row even when its values stay the same, so enabling an enabled entry still
  // answers "saved".
  const std::int64_t before = database_.totalChanges();
  execute("UPDATE vocabulary_entries SET is_enabled = ?, updated_at = ? WHERE id = ?",
          {enabled ? "1" : "0", now(), id});
  if (database_.totalChanges() == before) {
    return result("blocked", "Vocabulary entry was not found in the local store.", id);
  }
  return result("saved",
                enabled ? "Vocabulary entry enabled in the local store." : "Vocabulary entry disabled in the local store.",
                id);
}

JSONValue LocalStore::deleteVocabularyEntry(const std::optional<std::string>& entryId) {
  const std::string id = store_text::trimmed(entryId.value_or(""));
  if (id.empty()) return result("blocked", "Select a vocabulary entry before deleting it.", nullptr);
  // Same comparison as for the switch: deleting an id a second time changes nothing and answers
  // "blocked".
  const std::int64_t before = database_.totalChanges();
  execute("DELETE FROM vocabulary_entries WHERE id = ?", {id});
  if (database_.totalChanges() == before) {
    return result("blocked", "Vocabulary entry was not found in the local store.", id);
  }
  return result("deleted", "Vocabulary entry deleted from the local store.", id);
}

// Installed models come first, then order goes by task and name. The limit applies after sorting,
// so a short list drops models that are not installed before installed ones.
JSONArray LocalStore::modelRows(std::int64_t limit) {
  auto statement = database_.prepare(
      "SELECT id, task, model_name, family, runtime, is_installed, byte_size, local_path, benchmark_status "
      "FROM model_inventory ORDER BY is_installed DESC, task ASC, model_name ASC LIMIT ?");
  statement.bindInt(1, store_text::clampedListLimit(limit));
  JSONArray rows;
  while (statement.stepResult() == SQLITE_ROW) {
    JSONObject row;
    row["id"] = statement.text(0);
    row["task"] = statement.text(1);
    row["name"] = statement.text(2);
    row["family"] = statement.text(3);
    row["runtime"] = statement.text(4);
    row["installed"] = statement.integer(5) == 1;
    // Null is set first so that the key is present in the row even when the column has no value;
    // the same holds for `localPath` and `benchmarkStatus`.
    row["byteSize"] = JSONValue();
    if (auto size = statement.optionalInteger(6)) row["byteSize"] = *size;
    row["localPath"] = JSONValue();
    if (auto path = statement.optionalText(7)) row["localPath"] = *path;
    row["benchmarkStatus"] = JSONValue();
    if (auto status = statement.optionalText(8)) row["benchmarkStatus"] = *status;
    rows.emplace_back(std::move(row));
  }
  return rows;
}

// Makes the installed flag of the 'Vantle' rows agree with `installedIds` in one statement: listed
// ids get 1, the others 0. Rows of other providers are left alone, and an id without a row is
// ignored, not inserted.
void LocalStore::reconcileManagedModels(const std::vector<std::string>& installedIds) {
  std::string placeholders;
  // Three ids give "?,?,?". The ids themselves are bound as values and never become part of the
  // SQL text.
  for (size_t i = 0; i < installedIds.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  // With no ids the test reads `id IN (NULL)`, which is never true, so the CASE falls through to 0
  // and the provider's models are marked as not installed.
  const std::string sql = "UPDATE model_inventory SET is_installed = CASE WHEN id IN (" +
                          (installedIds.empty() ? std::string("NULL") : placeholders) +
                          ") THEN 1 ELSE 0 END WHERE provider = 'Vantle'";
  execute(sql, installedIds);
}

// Refuses bad input first, then adds or refreshes the inventory row if the caller describes an
// existing artifact, then reads that row back and judges the preset by what the inventory says.
// Only after those checks are the setting and its audit event written.
JSONValue LocalStore::setModelPreset(const std::optional<std::string>& task, const std::optional<std::string>& preset,
                                     const std::optional<std::string>& modelId,
                                     const std::optional<std::string>& modelName,
                                     const std::optional<std::string>& runtimeId,
                                     const std::optional<std::string>& artifactPath) {
  const std::string taskText = store_text::trimmed(task.value_or(""));
  const std::string presetText = store_text::trimmed(preset.value_or(""));
  const std::string id = store_text::trimmed(modelId.value_or(""));
  if (!isPresetTask(taskText)) return result("blocked", "Choose a supported model task before saving a preset.", nullptr);
  if (presetText.empty()) return result("blocked", "Choose a model preset before saving it.", nullptr);
  if (id.empty()) return result("blocked", "Choose a local model before saving a preset.", nullptr);

  // Name, runtime and an existing path are needed together. If one is lacking the inventory is not
  // touched, and the model must already be listed there. On a conflict the row's provider stays as
  // it was.
  if (modelName && !modelName->empty() && runtimeId && !runtimeId->empty() && pathExists(artifactPath)) {
    execute(
        "INSERT INTO model_inventory (id, task, provider, model_name, runtime, local_path, is_installed) "
        "VALUES (?, ?, 'Vantle', ?, ?, ?, 1) "
        "ON CONFLICT(id) DO UPDATE SET task = excluded.task, model_name = excluded.model_name, "
        "runtime = excluded.runtime, local_path = excluded.local_path, is_installed = 1, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
        {id, taskText, *modelName, *runtimeId, *artifactPath});
  }

  std::string rowTask, rowName, rowRuntime;
  std::int64_t installed = 0;
  {
    // The columns are copied into locals inside this block, so the statement goes out of scope
    // before the write transaction begins.
    auto statement =
        prepareBound("SELECT task, model_name, runtime, is_installed FROM model_inventory WHERE id = ?", {id});
    if (statement.stepResult() != SQLITE_ROW) {
      return result("blocked", "Model preset could not be saved because the model is not in the local inventory.", id);
    }
    rowTask = statement.text(0);
    rowName = statement.text(1);
    rowRuntime = statement.text(2);
    installed = statement.integer(3);
  }
  if (rowName.empty()) rowName = id;
  if (rowTask != taskText) return result("blocked", "Model preset task does not match the selected model.", id);
  if (installed != 1) return result("blocked", "Install the selected model before saving it as a preset.", id);

  // One stamp serves both the JSON and the `updated_at` column, so the two cannot differ.
  const std::string stamp = now();
  // One key per task, such as "model.preset.asr": saving another preset for the task replaces the
  // earlier one.
  const std::string key = "model.preset." + taskText;
  const std::string value = detailJSON(JSONObject{{"model_id", id},
                                                  {"model_name", rowName},
                                                  {"preset", presetText},
                                                  {"runtime", rowRuntime},
                                                  {"task", taskText},
                                                  {"updated_at", stamp}});
  // Groups the setting with its audit event, so that a stored preset has its record.
  WriteTransaction transaction(*this);
  execute("INSERT OR REPLACE INTO settings (key, value_json, updated_at) VALUES (?, ?, ?)", {key, value, stamp});
  // The id carries the clock in milliseconds, so a later save for the same task adds an event
  // where the settings row is replaced.
  execute(
      "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json) "
      "VALUES (?, 'model.preset_saved', 'settings', ?, ?)",
      {"model.preset_saved-" + taskText + "-" + std::to_string(millisecondClock()), key, value});
  transaction.commit();

  // On success `recordId` is the settings key; the model id, which the later refusals put there,
  // moves to `modelId`.
  JSONObject saved = result("saved", "Model preset saved in the local store.", key);
  saved["task"] = taskText;
  saved["preset"] = presetText;
  saved["modelId"] = id;
  saved["modelName"] = rowName;
  saved["runtime"] = rowRuntime;
  return saved;
}

}  // namespace stenor
