#pragma once
// LocalStore: the agent's one SQLite database of capture sessions, audio,
// transcripts, speakers, meeting notes, models, exports, vocabulary,
// settings and the audit trail.
//
//   LocalStore store(defaultLocalStorePath());
//   store.saveDictationSession(sid, audio, raw, cleaned, ...);
//   JSONArray rows = store.historyRows(50);
//
// A store is opened per piece of work and closed when destroyed. Opening
// creates the file and its folder when missing (unless told not to), turns foreign keys on, runs
// the schema file and migrates to user version 3 inside BEGIN IMMEDIATE.
// Every value reaches SQL as a bound parameter.
//
// Not thread-safe: each caller opens its own store; SQLite's locking is the
// only guard between connections. When another connection holds the write
// lock, writes wait up to `busyTimeout` (on the injected clock) before they
// fail with code 5, so a short lock held by the desktop application does not
// cost a finished dictation its rows.
//
// Throws LocalStoreError (domain "VantleLocalStore") for SQLite failures,
// PlatformError for file failures, SpikeError where an operation says so.
// Soft failures ("blocked") are results, not errors.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/time_stamp.h"
#include "stenor/foundation/json_value.h"
#include "stenor/store/meeting_diarization.h"
#include "stenor/store/sqlite.h"

namespace stenor {

namespace fs = std::filesystem;

// Where the schema file may be found; see schemaFileCandidates.
struct SchemaLocations {
  std::optional<fs::path> environmentValue;     // VANTLE_LOCAL_STORE_SCHEMA
  std::optional<fs::path> resourcesDirectory;   // <prefix>/share/vantle
  std::optional<fs::path> executableDirectory;  // the running program's folder
  fs::path currentDirectory;

  // The locations of this process.
  static SchemaLocations ofProcess();
};

// The candidate schema files in the order they are tried: the environment
// value (relative to the current folder), "schema.sql" in the resources
// folder, in the executable's folder and three folders above it, then
// "packages/local-store/schema.sql" below the current folder and below the
// folder two levels above it.
std::vector<fs::path> schemaFileCandidates(const SchemaLocations& locations);

// The first candidate that is an existing file.
std::optional<fs::path> findSchemaFile(const SchemaLocations& locations);

// "Vantle/vantle.sqlite3" below the Application Support folder.
fs::path defaultLocalStorePath();

struct LocalStoreOptions {
  // Time stamps and busy waits; the system clock when null. Not owned.
  dispatch::Clock* clock = nullptr;
  // How long a write waits for another connection's lock; zero fails at once.
  std::chrono::milliseconds busyTimeout{5000};
  // Where to look for the schema file; this process's locations when absent.
  std::optional<SchemaLocations> schemaLocations;
  // False for a reader that only looks at what is there: a missing file is
  // then a file error, and neither it nor its folder is created.
  bool createIfMissing = true;
};

// How a dictation ended, as far as the store records it.
enum class DictationOutcomeCase { inserted, copied, copiedNoTarget, copiedSecureInput, saved, failed, nothingHeard };

struct MeetingReviewExport {
  fs::path file;
  JSONValue review;
};

class LocalStore {
 public:
  static constexpr std::int64_t kSchemaVersion = 3;

  explicit LocalStore(const fs::path& path, LocalStoreOptions options = {});
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const fs::path& storePath() const { return storePath_; }

  // Without parameters the text may hold several statements; with them only
  // the first statement runs, each parameter bound as text, and a statement
  // that yields a row fails.
  void execute(std::string_view sql, const std::vector<std::string>& parameters = {});
  // Column 0 of the first row; no row throws.
  std::int64_t scalarInt(std::string_view sql, const std::vector<std::string>& parameters = {});
  // Case-sensitive. `table` is put into the pragma text as given: pass only
  // names of our own tables.
  bool tableHasColumn(std::string_view table, std::string_view column);
  LocalStoreError sqliteError() const;

  // Dictation records.
  void updateCaptureDraft(const std::string& sessionId, std::string_view text);
  void failCaptureDraft(const std::string& sessionId, const std::string& reason);
  void recoverInterruptedCaptures();
  void discardDictationAudio(const std::string& sessionId, const fs::path& audio);
  void saveDictationSession(const std::string& sessionId, const std::string& audioPath, const std::string& rawText,
                            const std::optional<std::string>& cleanedText,
                            const std::optional<std::string>& asrModelId,
                            const std::optional<std::string>& asrRuntimeId,
                            const std::optional<std::string>& asrFamily, const std::string& captureMode,
                            const std::string& mode, const std::optional<std::string>& customPrompt,
                            std::optional<bool> copied, std::optional<bool> pasted,
                            std::optional<foundation::SystemTime> recognitionStartedAt = std::nullopt);
  // Removes a session still 'recording' with the rows that hang on it
  // (segments, audio, runs, speakers, artifacts, exports), in one
  // transaction. False when there was no such session; throws the store's
  // error, leaving everything as it was.
  bool discardRecordingSession(const std::string& sessionId);
  void recordDictationDelivery(const std::string& sessionId, DictationOutcomeCase outcome, const std::string& reason,
                               const std::optional<std::string>& appBundleId,
                               const std::optional<std::string>& appName);
  // Throws SpikeError::noRecoverableDictation when there is none.
  std::string latestDictationText();

  // Meeting records and reviews.
  void saveMeetingSession(const std::string& sessionId, const std::string& title, const std::string& audioPath,
                          const std::string& rawText, const std::string& summary,
                          const std::optional<std::string>& asrModelId,
                          const std::optional<std::string>& asrRuntimeId,
                          const std::optional<std::string>& asrFamily, const std::string& captureMode,
                          const MeetingDiarizationResult& diarization, const std::vector<MeetingTranscriptTurn>& turns);
  void saveGeneratedMeetingReview(const std::string& sessionId, const std::string& summary,
                                  const std::vector<std::string>& decisions,
                                  const std::vector<std::string>& actionItems,
                                  const std::vector<std::string>& openQuestions, const std::string& modelId,
                                  const std::string& runtimeId, const JSONObject& citations);
  std::optional<JSONValue> meetingReview(const std::optional<std::string>& sessionId);
  std::optional<JSONValue> relabelMeetingSpeaker(const std::string& sessionId, const std::string& speakerId,
                                                 const std::string& displayName);
  MeetingReviewExport exportMeetingReview(const std::string& sessionId, const std::string& format);
  static std::vector<std::string> markdownBullets(const std::optional<std::string>& text);

  // History, deletion and retention.
  JSONArray historyRows(std::int64_t limit);
  JSONValue localDataSummary(const std::string& storagePath);
  JSONValue previewDeleteSession(const std::optional<std::string>& sessionId, bool hard);
  JSONValue deleteSession(const std::optional<std::string>& sessionId, bool hard);
  JSONValue applyAudioRetention();
  JSONValue previewClearHistory(bool hard);
  JSONValue clearHistory(bool hard);

  // Vocabulary and model inventory.
  JSONArray vocabularyRows(std::int64_t limit);
  JSONValue upsertVocabularyEntry(const std::optional<std::string>& phrase, const std::vector<std::string>& aliases);
  JSONValue setVocabularyEntryEnabled(const std::optional<std::string>& entryId, bool enabled);
  JSONValue deleteVocabularyEntry(const std::optional<std::string>& entryId);
  JSONArray modelRows(std::int64_t limit);
  void reconcileManagedModels(const std::vector<std::string>& installedIds);
  JSONValue setModelPreset(const std::optional<std::string>& task, const std::optional<std::string>& preset,
                           const std::optional<std::string>& modelId, const std::optional<std::string>& modelName,
                           const std::optional<std::string>& runtimeId,
                           const std::optional<std::string>& artifactPath);
  static std::string normalizedVocabularyPhrase(std::string_view phrase);
  static std::vector<std::string> aliasList(std::string_view text);

 private:
  friend class WriteTransaction;
  static int onBusy(void* self, int attempts);

  void applySchema(const fs::path& schemaFile);
  void migrateToVersion2();
  sqlite::Statement prepareBound(std::string_view sql, const std::vector<std::string>& parameters);
  std::string now() const;
  std::int64_t millisecondClock() const;
  struct CompletedCapture {
    std::string sessionId;
    std::string kind;
    std::string productMode;
    std::string title;
    std::string audioPath;
    std::string captureMode;
    std::optional<std::string> asrModelId;
    std::optional<std::string> asrRuntimeId;
    std::optional<std::string> asrFamily;
    std::string now;
    std::optional<std::string> runStartedAt;  // the speech run's start; `now` when absent
  };
  void writeCompletedCapture(const CompletedCapture& capture);
  void insertExportRecord(const std::string& id, const std::string& sessionId, const std::string& destinationLabel);
  JSONArray meetingSegments(const std::string& sessionId);
  std::optional<JSONValue> meetingCitations(const std::string& sessionId);
  std::map<std::string, std::int64_t> relatedSessionCounts(const std::string& sessionId);

  dispatch::Clock& clock_;
  std::chrono::milliseconds busyTimeout_;
  std::chrono::milliseconds busyWaited_{0};
  sqlite::Connection database_;
  fs::path storePath_;
};

// BEGIN IMMEDIATE on construction (its failure is thrown unchanged);
// ROLLBACK on destruction unless commit() ran, its own failure ignored.
class WriteTransaction {
 public:
  explicit WriteTransaction(LocalStore& store);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();

 private:
  LocalStore& store_;
  bool finished_ = false;
};

// Detail documents: compact JSON, sorted keys, "\/" escaped as the platform
// encoder writes them; "{}" when the bytes are not UTF-8.
std::string detailJSON(const JSONValue& detail);

}  // namespace stenor
