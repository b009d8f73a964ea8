#pragma once
// The results of the contract methods that read or change the local store:
// history, meeting reviews, vocabulary, the model inventory and presets,
// deletion and audio retention. Each builder opens the store for its one
// call and closes it before returning; it never fails. Success is the
// store's own JSON; a missing store, a missing required parameter or a store
// failure is a status record {"status": "blocked", "message", "recordId"}
// (the list readers answer an empty array instead, the summary and the
// meeting review a fallback document).
//
//   JSONValue result = deleteSessionValue(storeDB, sessionIdParam(params), hard);
//
// Main thread only, like the dispatcher that calls them; nothing is kept
// between calls.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stenor/foundation/json_value.h"
#include "stenor/service/contract_runtime.h"
#include "stenor/store/local_store.h"

namespace stenor {

namespace fs = std::filesystem;
using StoreLocation = std::optional<fs::path>;

// The words a failure is reported in: the system's own text of our errors,
// what() of any other exception.
std::string failureDescription(const std::exception& error);
std::string failureDescription(std::exception_ptr error);

// The storage summary; without a store the default location's summary of
// zero counts, on a failure the same with "lastError".
JSONValue localDataSummaryValue(const StoreLocation& storeDB);
JSONValue localDataSummaryFallback(const std::string& storagePath, const std::optional<std::string>& error);

// The stored review of that meeting (the latest without an id), else the
// placeholder review.
JSONValue meetingReviewValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId);
JSONValue meetingReviewFallback();

JSONValue relabelMeetingSpeakerValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId,
                                     const std::optional<std::string>& speakerId,
                                     const std::optional<std::string>& displayName);
// Markdown unless `format` names another.
JSONValue exportMeetingReviewValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId,
                                   const std::optional<std::string>& format);
JSONValue saveMeetingReviewValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId,
                                 const std::optional<std::string>& summary, const std::vector<std::string>& decisions,
                                 const std::vector<std::string>& actionItems,
                                 const std::vector<std::string>& openQuestions,
                                 const std::optional<std::string>& modelId,
                                 const std::optional<std::string>& runtimeId, const JSONObject& citations);

// The rows a reader gives with the limit of 200; an empty array without a
// store or on any failure. The readers are LocalStore::vocabularyRows and
// LocalStore::modelRows.
using StoreRowReader = std::function<JSONArray(LocalStore&, std::int64_t limit)>;
JSONValue vocabularyRowsValue(const StoreLocation& storeDB, const StoreRowReader& reader);

// The runtime's recovery answer when it has something; else the newest
// completed dictation of the store, which the runtime then holds as
// recoverable.
JSONValue recoverLatestValue(const StoreLocation& storeDB, ContractRuntime& runtime);

JSONValue upsertVocabularyValue(const StoreLocation& storeDB, const std::optional<std::string>& phrase,
                                const std::vector<std::string>& aliases);
JSONValue setVocabularyEnabledValue(const StoreLocation& storeDB, const std::optional<std::string>& entryId,
                                    bool enabled);
JSONValue deleteVocabularyValue(const StoreLocation& storeDB, const std::optional<std::string>& entryId);
JSONValue setModelPresetValue(const StoreLocation& storeDB, const std::optional<std::string>& task,
                              const std::optional<std::string>& preset, const std::optional<std::string>& modelId,
                              const std::optional<std::string>& modelName,
                              const std::optional<std::string>& runtimeId,
                              const std::optional<std::string>& artifactPath);
JSONValue previewDeleteValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId, bool hard);
JSONValue deleteSessionValue(const StoreLocation& storeDB, const std::optional<std::string>& sessionId, bool hard);
JSONValue applyAudioRetentionValue(const StoreLocation& storeDB);
JSONValue previewClearHistoryValue(const StoreLocation& storeDB, bool hard);
JSONValue clearHistoryValue(const StoreLocation& storeDB, bool hard);

}  // namespace stenor
