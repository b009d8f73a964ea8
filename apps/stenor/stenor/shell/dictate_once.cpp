// The dictate-once command: one whole dictation of an existing audio file,
// outside the running agent, through the agent's own speech, cleanup and
// rewrite tools. Every step is announced under one session id; a failing
// step ends the run and leaves what earlier steps wrote.
//
// The dictation reaches the store before the clipboard is touched: a copy
// or paste that cannot happen (no display, say) is reported once the rest
// of the run is done, and loses nothing. Each tool writes to a staged path
// beside its output file, which is put in place only once it was read.
#include <chrono>
#include <cstdio>
#include <exception>

#include "foundation/text_trimming.h"
#include "foundation/time_stamp.h"
#include "input/input_error.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/shell/command_line_paste.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/staged_output.h"
#include "stenor/store/local_store.h"

namespace stenor {
namespace {

// A tool's output file read as UTF-8, trimmed at both ends.
std::string readToolText(const StagedOutput& output, const fs::path& written) {
  return foundation::trimmingWhitespaceAndNewlines(output.readText(written));
}

void keepInHistory(const std::string& kind, const std::string& text, const std::string& audio,
                   const std::optional<fs::path>& historyDir) {
  writeHistoryEntry(
      {newSessionId(), statusTimestamp(std::chrono::system_clock::now()), kind, audio, text},
      historyDir);
}

// What became of the final text on its way to the clipboard and the
// focused application.
struct Delivery {
  bool copied = false;
  bool pasted = false;
  std::exception_ptr failure;  // the copy or paste could not be made
};

// The error a failed copy or paste ends the run with, once nothing is left to lose.
[[noreturn]] void reportDeliveryFailure(const std::exception_ptr& failure) {
  std::string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  throw input::InputError("the text could not be put on the clipboard (" + reason +
                          "); the dictation was kept. Run with --no-copy to leave the clipboard out.");
}

class DictateOnceRun {
 public:
  DictateOnceRun(const DictateOnceArguments& arguments, dispatch::Clock& clock)
      : arguments_(arguments), clock_(clock), sessionId_(newSessionId()) {}

  void run();

 private:
  void emit(const std::string& stage, const std::string& message,
            const std::optional<std::string>& textPath = std::nullopt) const {
    emitStatus(stage, message, arguments_.statusDir, sessionId_, audio_, textPath);
  }
  void transcribe();
  void cleanUp();
  void save(LocalStore& store, std::optional<bool> copied, std::optional<bool> pasted) const;
  Delivery deliver();
  void rewrite(LocalStore& store);

  const DictateOnceArguments& arguments_;
  dispatch::Clock& clock_;  // the rewrite run's times
  const std::string sessionId_;
  std::string audio_;
  std::string rawText_;
  std::optional<std::string> cleanedText_;
  fs::path transcriptFile_;
  fs::path finalFile_;
};

void DictateOnceRun::run() {
  if (arguments_.commandTemplate.empty()) throw SpikeError::missingRequired("--command");
  if (!arguments_.rewriteCommandTemplate.empty() && !arguments_.storeDB)
    throw SpikeError::missingRequired("--store-db");
  if (!arguments_.audio) throw SpikeError::missingRequired("--audio");
  audio_ = arguments_.audio->string();

  emit("starting", "Starting " + arguments_.mode + " dictation session");
  emit("using-audio", "Using existing audio input");
  transcribe();
  if (!arguments_.cleanupCommandTemplate.empty()) cleanUp();
  const std::string& finalText = cleanedText_ ? *cleanedText_ : rawText_;

  const bool delivering = arguments_.copy || arguments_.paste;
  std::optional<LocalStore> store;
  if (arguments_.storeDB) {
    emit("saving-local-store", "Saving dictation to local database");
    store.emplace(*arguments_.storeDB);
    // Saved before delivery, which is not known yet: the flags follow it.
    save(*store, delivering ? std::nullopt : std::optional(false), delivering ? std::nullopt : std::optional(false));
    emit("saved-local-store", "Saved dictation to local database");
  }
  std::optional<ClipboardKeeper> keeper;
  Delivery delivery;
  if (delivering) {
    keeper.emplace();
    delivery = deliver();
    // What actually happened: a paste that fell back to the clipboard is no paste.
    if (store) save(*store, delivery.copied, delivery.pasted);
  }
  if (store && !arguments_.rewriteCommandTemplate.empty()) rewrite(*store);

  if (delivery.failure) {
    printLine(finalText);
    reportDeliveryFailure(delivery.failure);
  }
  emit("completed", "Dictation session completed");
  printLine(finalText);
}

void DictateOnceRun::transcribe() {
  emit("transcribing", "Running local ASR command", arguments_.transcriptOutput.string());
  StagedOutput output(arguments_.transcriptOutput);
  const fs::path written =
      runTranscriptionCommand(arguments_.commandTemplate, *arguments_.audio, output.path(), "auto");
  rawText_ = readToolText(output, written);
  transcriptFile_ = output.place(written);
  finalFile_ = transcriptFile_;
  keepInHistory("transcript", rawText_, audio_, arguments_.historyDir);
  emit("transcribed", "Saved raw transcript", transcriptFile_.string());
}

void DictateOnceRun::cleanUp() {
  emit("cleaning", "Running local cleanup command", transcriptFile_.string());
  StagedOutput output(arguments_.cleanedOutput);
  const fs::path written = runCleanupCommand(arguments_.cleanupCommandTemplate, transcriptFile_, output.path());
  cleanedText_ = readToolText(output, written);
  finalFile_ = output.place(written);
  keepInHistory("cleaned-transcript", *cleanedText_, audio_, arguments_.historyDir);
  emit("cleaned", "Saved cleaned transcript", finalFile_.string());
}

void DictateOnceRun::save(LocalStore& store, std::optional<bool> copied, std::optional<bool> pasted) const {
  store.saveDictationSession(sessionId_, audio_, rawText_, cleanedText_, arguments_.asrModelId,
                             arguments_.asrRuntimeId, arguments_.asrFamily, "imported", arguments_.mode,
                             arguments_.customPrompt, copied, pasted);
}

Delivery DictateOnceRun::deliver() {
  const std::string& finalText = cleanedText_ ? *cleanedText_ : rawText_;
  Delivery delivery;
  try {
    copyToGeneralPasteboard(finalText);
    delivery.copied = true;
    emit("copied", "Copied final text to clipboard");
    if (arguments_.paste) {
      const InsertionResult result = insertFromCommandLine(finalText, std::nullopt, std::nullopt);
      delivery.pasted = result.kind() == InsertionResult::Case::pasted;
      emitInsertionStatus(result, arguments_.statusDir, sessionId_, audio_, std::nullopt, "pasted");
    }
  } catch (const input::InputError&) {
    delivery.failure = std::current_exception();
  }
  return delivery;
}

void DictateOnceRun::rewrite(LocalStore& store) {
  emit("rewriting", "Running explicit " + arguments_.mode + " rewrite command", finalFile_.string());
  // Taken before the tool runs: the row spans the rewrite.
  const std::string startedAt = foundation::iso8601(clock_.wallNow());
  const auto start = clock_.now();
  StagedOutput output(arguments_.rewriteOutput);
  const fs::path written = runRewriteCommand(arguments_.rewriteCommandTemplate, finalFile_, output.path(),
                                             arguments_.mode, arguments_.customPrompt);
  const std::string rewrittenText = readToolText(output, written);
  const fs::path rewriteFile = output.place(written);
  keepInHistory("rewrite", rewrittenText, audio_, arguments_.historyDir);

  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  const std::string endedAt = foundation::iso8601(clock_.wallNow());
  const std::string runId = sessionId_ + "-rewrite-" + newSessionId();
  const foundation::JSONObject detail{
      {"custom_prompt",
       arguments_.customPrompt ? foundation::JSONValue(*arguments_.customPrompt) : foundation::JSONValue()},
      {"input_path", finalFile_.string()},
      {"mode", arguments_.mode},
      {"output_path", rewriteFile.string()},
      {"text", rewrittenText}};
  // The run names its text through the audit row: both land, or neither.
  WriteTransaction transaction(store);
  store.execute(
      "INSERT INTO model_runs (\n"
      "  id, session_id, task, started_at, ended_at, input_ref, output_ref, latency_ms, status\n"
      ")\n"
      "VALUES (?, ?, 'cleanup', ?, ?, ?, ?, ?, 'completed')",
      {runId, sessionId_, startedAt, endedAt, finalFile_.string(), "audit_events:" + runId + "-output",
       std::to_string(latency)});
  store.execute(
      "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json)\n"
      "VALUES (?, 'rewrite.created', 'model_run', ?, ?)",
      {runId + "-output", runId, detailJSON(detail)});
  transaction.commit();
  emit("rewrite-created", "Saved explicit rewrite output", rewriteFile.string());
}

}  // namespace

void dictateOnce(const DictateOnceArguments& arguments, dispatch::Clock& clock) {
  DictateOnceRun(arguments, clock).run();
}

}  // namespace stenor
