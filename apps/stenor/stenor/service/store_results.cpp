/*
 * Turns store operations into JSON answers, so a caller never has to handle a store failure
 * itself. Plain operations (vocabulary changes, presets, deletion, retention, clearing history) go
 * through withStore, which checks the location, opens the store, runs a lambda and words the
 * failure. The summary, review, list and recovery builders repeat those steps by hand, because
 * they answer a failure with a different document or wording. In both forms the location is
 * checked before it is dereferenced, and the LocalStore is a local of a try block, so it is
 * destroyed on every way out.
 */
#include "stenor/service/store_results.h"

#include <utility>

#include "foundation/error.h"
#include "foundation/text_trimming.h"

namespace stenor {
namespace {

// Handed to the reader as an argument. The reader has to apply it, since vocabularyRowsValue does
// not shorten the array it gets back.
constexpr std::int64_t kListLimit = 200;

// Shown when the agent runs without a store: where the data would live.
const char* const kDefaultStoragePath = "~/.local/share/Vantle";

// Pass nullptr when there is no record to name: the key "recordId" is then still present, with a
// JSON null.
JSONObject blocked(const std::string& message, JSONValue recordId) {
  return JSONObject{{"status", "blocked"}, {"message", message}, {"recordId", std::move(recordId)}};
}

// One store operation in the shape most builders share: no store gives
// `unconfigured`, a failure of opening or of the operation `failurePrefix`
// followed by its description, success the store's own result.
struct StoreCall {
  // A whole sentence, used as the message without any addition.
  const char* unconfigured;
  // Has to end in ": ", because the description is joined on directly: "Local delete failed: " and
  // "disk full" give "Local delete failed: disk full".
  const char* failurePrefix;
  // Goes into both kinds of blocked answer. A success ignores it and returns what the operation
  // gave.
  JSONValue recordId;
};

// The operation takes a LocalStore& and returns something convertible to JSONValue. It runs before
// withStore returns and is not kept, so the lambdas below can capture their parameters by
// reference.
template <typename Operation>
JSONValue withStore(const StoreLocation& storeDB, const StoreCall& call, Operation operation) {
  // This test has to come first, since dereferencing an empty optional is undefined behaviour.
  if (!storeDB) return blocked(call.unconfigured, call.recordId);
  try {
    // Constructed inside the try, so a store that cannot be opened is reported with the same
    // prefix as an operation that throws.
    LocalStore store(*storeDB);
    return operation(store);
  } catch (const std::exception& error) {
    return blocked(call.failurePrefix + failureDescription(error), call.recordId);
  }
}

// A missing text and one of only whitespace both become "", which leaves callers a single
// emptiness test. " m-1 " becomes "m-1".
std::string trimmed(const std::optional<std::string>& text) {
  return foundation::trimmingWhitespaceAndNewlines(text.value_or(""));
}

}  // namespace

// The pointer form of dynamic_cast gives null for any other exception, which then falls through to
// what(). Callers must catch by reference: a copy sliced to std::exception would lose the type
// this test looks for.
std::string failureDescription(const std::exception& error) {
  if (const auto* own = dynamic_cast<const foundation::Error*>(&error)) return own->description();
  return error.what();
}

// An exception_ptr cannot be inspected directly, so it is rethrown and caught here to reach the
// object. It must not be null, which rethrow_exception does not allow.
std::string failureDescription(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return failureDescription(e);
  } catch (...) {
    // Something thrown that is not a std::exception, such as an int, carries no text to report.
    return "unknown error";
  }
}

// The counts are zeros in place of real figures. "lastError" is added only when there is an error,
// so a reader can tell an unconfigured store from a failing one by whether that key exists.
JSONValue localDataSummaryFallback(const std::string& storagePath, const std::optional<std::string>& error) {
  JSONObject summary{{"activeSessionCount", 0}, {"deletedSessionCount", 0}, {"expiredAudioCount", 0},
                     {"exportRecordCount", 0},  {"auditEventCount", 0},     {"storage", storagePath},
                     {"retention", "local-only"}};
  if (error) summary["lastError"] = *error;
  return summary;
}

JSONValue localDataSummaryValue(const StoreLocation& storeDB) {
  if (!storeDB) return localDataSummaryFallback(kDefaultStoragePath, std::nullopt);
  try {
    LocalStore store(*storeDB);
    // The same path string goes to the store here and to the fallback below, so a failure still
    // names the configured location and not the default one.
    return store.localDataSummary(storeDB->string());
  } catch (const std::exception& error) {
    return localDataSummaryFallback(storeDB->string(), failureDescription(error));
  }
}

// The lists are present but empty, so the placeholder has the same keys whichever way it was
// reached.
JSONValue meetingReviewFallback() {
  return JSONObject{{"id", "stenor-meeting-review"},
                    {"title", "No local meeting loaded"},
                    {"summary", "Meeting review is available after capture."},
                    {"segments", JSONArray{}},
                    {"decisions", JSONArray{}},
                    {"actionItems", JSONArray{}},
                    {"openQuestions", JSONArray{}}};
}

JSONValue meetingReviewValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId) {
  if (!storeDB) return meetingReviewFallback();
  try {
    LocalStore store(*storeDB);
    // An empty result is not an error: it falls through to the placeholder just as an exception
    // does. An unknown id therefore gives the placeholder, not some other meeting.
    if (auto review = store.meetingReview(sessionId)) return *review;
  } catch (const std::exception&) {
    // The desktop application shows the placeholder for any unreadable review.
  }
  return meetingReviewFallback();
}

JSONValue relabelMeetingSpeakerValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId,
                                     const std::optional<std::string>& speakerId,
                                     const std::optional<std::string>& displayName) {
  // One message covers all four conditions, and "recordId" is null even when a meeting was named.
  // Only presence is tested, so an empty string passes on to the store.
  if (!storeDB || !sessionId || !speakerId || !displayName)
    return blocked("Meeting, speaker, and display name are required.", nullptr);
  try {
    LocalStore store(*storeDB);
    auto review = store.relabelMeetingSpeaker(*sessionId, *speakerId, *displayName);
    // The relabel counts as saved even if the store returns no review; "review" is then null. Both
    // branches of the conditional need one type, hence the explicit JSONValue.
    return JSONObject{{"status", "saved"},
                      {"message", "Speaker name updated locally."},
                      {"recordId", *sessionId},
                      {"review", review ? *review : JSONValue(nullptr)}};
  } catch (const std::exception& error) {
    // No prefix here, unlike withStore: the message is the failure's own description.
    return blocked(failureDescription(error), *sessionId);
  }
}

JSONValue exportMeetingReviewValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId,
                                   const std::optional<std::string>& format) {
  // The format is left out of this test because it has a default. A name other than "markdown" is
  // passed on for the store to judge.
  if (!storeDB || !sessionId) return blocked("A meeting is required for export.", nullptr);
  try {
    LocalStore store(*storeDB);
    MeetingReviewExport exported = store.exportMeetingReview(*sessionId, format.value_or("markdown"));
    return JSONObject{{"status", "saved"},
                      {"message", "Meeting review exported locally."},
                      {"recordId", *sessionId},
                      {"localPath", exported.file.string()},
                      {"review", exported.review}};
  } catch (const std::exception& error) {
    return blocked(failureDescription(error), *sessionId);
  }
}

JSONValue saveMeetingReviewValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId,
                                 const std::optional<std::string>& summary, const std::vector<std::string>& decisions,
                                 const std::vector<std::string>& actionItems,
                                 const std::vector<std::string>& openQuestions,
                                 const std::optional<std::string>& modelId,
                                 const std::optional<std::string>& runtimeId, const JSONObject& citations) {
  if (!storeDB) return blocked("Local meeting storage is unavailable.", nullptr);
  // Trimmed before both the test and the save, so the cleaned values are what is stored and
  // reported: " m-1 " is saved and answered as "m-1".
  const std::string id = trimmed(sessionId), text = trimmed(summary), model = trimmed(modelId),
                    runtime = trimmed(runtimeId);
  // Decisions, action items and open questions may be empty, as a meeting can have none. Citations
  // need at least one entry, but their content is not examined here.
  if (id.empty() || text.empty() || model.empty() || runtime.empty() || citations.empty())
    return blocked("Complete meeting notes and runtime metadata are required.", nullptr);
  try {
    LocalStore store(*storeDB);
    store.saveGeneratedMeetingReview(id, text, decisions, actionItems, openQuestions, model, runtime, citations);
    // Read back through the same open store, so the answer shows the review as stored and not the
    // arguments echoed.
    auto review = store.meetingReview(id);
    if (!review) return blocked("Generated meeting notes could not be saved: saved meeting review could not be reloaded", id);
    return JSONObject{{"status", "saved"},
                      {"message", "Generated meeting notes saved locally."},
                      {"recordId", id},
                      {"review", *review}};
  } catch (const std::exception& error) {
    return blocked("Generated meeting notes could not be saved: " + failureDescription(error), id);
  }
}

// The reader is called only once the store is open. Whatever std::exception it throws, including
// the one from an empty std::function, ends as an empty list.
JSONValue vocabularyRowsValue(const StoreLocation& storeDB, const StoreRowReader& reader) {
  if (!storeDB) return JSONArray{};
  try {
    LocalStore store(*storeDB);
    return reader(store, kListLimit);
  } catch (const std::exception&) {
    return JSONArray{};  // the lists show as empty rather than failing the window
  }
}

JSONValue recoverLatestValue(const StoreLocation& storeDB, ContractRuntime& runtime) {
  // Asked first in every case, because text the runtime can still recover takes precedence over
  // the store.
  JSONValue answer = runtime.recoverLatest();
  // The runtime's answer stands only if it is an object whose "status" is a string other than
  // "blocked". An empty object, a missing status or {"status": "blocked"} goes on to the store.
  if (const JSONObject* o = answer.asObject(); o && !o->empty())
    if (const JSONValue* status = answer.member("status"); status && status->asString() && *status->asString() != "blocked")
      return answer;
  if (!storeDB) return answer;
  try {
    LocalStore store(*storeDB);
    // The way back to the runtime's answer is an exception: any string returned here, even an
    // empty one, is reported as prepared.
    const std::string text = store.latestDictationText();
    JSONValue recovered = JSONObject{{"status", "prepared"},
                                     {"message", "Latest persisted dictation is recoverable."},
                                     {"recordId", "latest-persisted-dictation"},
                                     {"latestText", text}};
    // The runtime gets the text together with the very answer returned below, so its state and the
    // caller's view agree. It is inside the try, so if this throws the runtime's first answer is
    // returned.
    runtime.holdRecoveredText(text, recovered);
    return recovered;
  } catch (const std::exception&) {
    return answer;  // nothing in the store either: the runtime's own answer stands
  }
}

JSONValue upsertVocabularyValue(const StoreLocation& storeDB, const std::optional<std::string>& phrase,
                                const std::vector<std::string>& aliases) {
  // There is no entry id to report for a failed save, so "recordId" is null.
  return withStore(storeDB,
                   {"Local vocabulary store is not configured.", "Vocabulary entry could not be saved: ", nullptr},
                   [&](LocalStore& store) { return store.upsertVocabularyEntry(phrase, aliases); });
}

JSONValue setVocabularyEnabledValue(const StoreLocation& storeDB, const std::optional<std::string>& entryId,
                                    bool enabled) {
  // A missing id is not refused here: it reaches the store as it is, and shows as null in a
  // blocked answer.
  return withStore(
      storeDB,
      {"Local vocabulary store is not configured.", "Vocabulary entry could not be changed: ", orNull(entryId)},
      [&](LocalStore& store) { return store.setVocabularyEntryEnabled(entryId, enabled); });
}

JSONValue deleteVocabularyValue(const StoreLocation& storeDB, const std::optional<std::string>& entryId) {
  return withStore(
      storeDB,
      {"Local vocabulary store is not configured.", "Vocabulary entry could not be deleted: ", orNull(entryId)},
      [&](LocalStore& store) { return store.deleteVocabularyEntry(entryId); });
}

JSONValue setModelPresetValue(const StoreLocation& storeDB, const std::optional<std::string>& task,
                              const std::optional<std::string>& preset, const std::optional<std::string>& modelId,
                              const std::optional<std::string>& modelName,
                              const std::optional<std::string>& runtimeId,
                              const std::optional<std::string>& artifactPath) {
  // Of the six values, the model id is the one that identifies the record in a blocked answer.
  return withStore(
      storeDB, {"Local model preset store is not configured.", "Model preset could not be saved: ", orNull(modelId)},
      [&](LocalStore& store) {
        return store.setModelPreset(task, preset, modelId, modelName, runtimeId, artifactPath);
      });
}

JSONValue previewDeleteValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId, bool hard) {
  // Takes the same arguments as deleteSessionValue, so one request can be previewed and then
  // carried out. Nothing here requires the preview to come first.
  return withStore(storeDB,
                   {"Local data store is not configured.", "Local delete preview failed: ", orNull(sessionId)},
                   [&](LocalStore& store) { return store.previewDeleteSession(sessionId, hard); });
}

JSONValue deleteSessionValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId, bool hard) {
  return withStore(storeDB, {"Local data store is not configured.", "Local delete failed: ", orNull(sessionId)},
                   [&](LocalStore& store) { return store.deleteSession(sessionId, hard); });
}

JSONValue applyAudioRetentionValue(const StoreLocation& storeDB) {
  // The operation concerns no single session, so a fixed word stands as the record id.
  return withStore(storeDB,
                   {"Local data store is not configured.", "Local audio retention failed: ", "audio-retention"},
                   [](LocalStore& store) { return store.applyAudioRetention(); });
}

JSONValue previewClearHistoryValue(const StoreLocation& storeDB, bool hard) {
  return withStore(storeDB,
                   {"Local data store is not configured.", "Local clear-history preview failed: ", "clear-history"},
                   [&](LocalStore& store) { return store.previewClearHistory(hard); });
}

JSONValue clearHistoryValue(const StoreLocation& storeDB, bool hard) {
  // Shares its record id with the preview, so a failure of one is told from the other only by the
  // message prefix. Without a store the two answers are identical.
  return withStore(storeDB, {"Local data store is not configured.", "Local clear-history failed: ", "clear-history"},
                   [&](LocalStore& store) { return store.clearHistory(hard); });
}

}  // namespace stenor
