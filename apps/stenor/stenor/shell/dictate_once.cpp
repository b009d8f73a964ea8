// The dictate-once command: one whole dictation of an existing audio file,
// outside the running agent, through the agent's own speech, cleanup and
// rewrite tools. Every step is announced under one session id; a failing
// step ends the run and leaves what earlier steps wrote.
//
// The audio file and every output's place are checked before any tool
// runs. The dictation reaches the store before the clipboard is touched: a
// copy or paste that cannot happen (no display, say) is reported once the
// rest of the run is done, and loses nothing; so is a recognised text that
// cannot be put in place or kept in history, which is stored and printed
// all the same. A store that cannot be opened or written costs the text
// nothing either: it is printed and copied or pasted as asked, and the run
// then fails with the store's error. A cleanup that fails leaves the raw
// text: it is stored as a failed dictation with the cleanup's error and
// printed, and nothing is copied, pasted or rewritten. Each tool writes to
// a staged path beside its output file, which is put in place only once it
// was read. A run that fails after its first event ends on the status
// stage "failed".
#include <chrono>
#include <cstdio>
#include <exception>

#include "foundation/text_trimming.h"
#include "foundation/time_stamp.h"
#include "input/input_error.h"
#include "stenor/foundation/audio_file_check.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/shell/command_line_paste.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/one_shot_reporting.h"
#include "stenor/shell/staged_output.h"
#include "stenor/store/local_store.h"

namespace stenor {
namespace {

// A tool's output file read as UTF-8, trimmed at both ends.
std::string readToolText(const StagedOutput& output, const fs::path& written) {
  return foundation::trimmingWhitespaceAndNewlines(output.readText(written));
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
  void checkBeforeWork() const;
  void steps();
  void transcribe();
  void cleanUp();
  void save(LocalStore& store, std::optional<bool> copied, std::optional<bool> pasted) const;
  void markFailed(LocalStore& store) const;
  Delivery deliver();
  void rewrite(LocalStore& store);
  // Keeps the first failure that must not cost the dictation (a text that
  // could not be placed or kept in history): the run goes on to store and
  // print the text, and ends with this failure.
  void deferFailure() {
    if (!deferred_) deferred_ = std::current_exception();
  }
  // Runs `work` on the store; a failure is kept for the end of the run, so
  // that the text is still printed and delivered.
  template <typename Work>
  void storeWork(Work&& work) {
    try {
      work();
    } catch (const foundation::Error&) {
      storeFailure_ = std::current_exception();
    }
  }
  void keep(const std::string& kind, const std::string& text) {
    try {
      keepInHistory(kind, text, audio_, arguments_.historyDir);
    } catch (const foundation::Error&) {
      deferFailure();
    }
  }

  const DictateOnceArguments& arguments_;
  dispatch::Clock& clock_;  // the rewrite run's times, a failed row's update
  const std::string sessionId_;
  std::string audio_;
  std::string rawText_;
  std::optional<std::string> cleanedText_;
  // Each placed output: where it landed (what events and rows name) and a
  // file holding it for the next tool, the same unless it was written into
  // a device or FIFO, whose staged copy lives with its StagedOutput.
  std::optional<StagedOutput> transcriptStage_, cleanedStage_;
  std::optional<fs::path> transcriptFile_, transcriptContents_;  // none when it could not be placed
  std::optional<fs::path> finalFile_, finalContents_;
  std::exception_ptr deferred_;
  std::exception_ptr cleanupFailure_;  // the raw text stands, and goes nowhere but the store
  std::exception_ptr storeFailure_;    // the store could not be opened or written
};

// Everything that can be known wrong before a tool runs is checked first,
// before any status event or file: the arguments, the audio file and where
// each output would go.
void DictateOnceRun::checkBeforeWork() const {
  if (arguments_.commandTemplate.empty()) throw SpikeError::missingRequired("--command");
  if (!arguments_.rewriteCommandTemplate.empty() && !arguments_.storeDB)
    throw SpikeError::missingRequired("--store-db");
  if (!arguments_.audio) throw SpikeError::missingRequired("--audio");
  checkAudioFile(*arguments_.audio);
  StagedOutput::checkDestination(arguments_.transcriptOutput);
  if (!arguments_.cleanupCommandTemplate.empty()) StagedOutput::checkDestination(arguments_.cleanedOutput);
  if (!arguments_.rewriteCommandTemplate.empty()) StagedOutput::checkDestination(arguments_.rewriteOutput);
}

void DictateOnceRun::run() {
  checkBeforeWork();
  audio_ = arguments_.audio->string();
  try {
    steps();
  } catch (...) {
    emitFailedStage(std::current_exception(), arguments_.statusDir, sessionId_, audio_);
    throw;
  }
}

void DictateOnceRun::steps() {
  emit("starting", "Starting " + arguments_.mode + " dictation session");
  emit("using-audio", "Using existing audio input");
  transcribe();
  // The cleanup reads the transcript file: without one the raw text is final.
  if (!arguments_.cleanupCommandTemplate.empty() && transcriptFile_) {
    try {
      cleanUp();
    } catch (const std::exception&) {
      cleanupFailure_ = std::current_exception();
      cleanedText_.reset();
    }
  }
  const std::string& finalText = cleanedText_ ? *cleanedText_ : rawText_;

  // A text the user asked to have cleaned is not put anywhere uncleaned.
  const bool delivering = (arguments_.copy || arguments_.paste) && !cleanupFailure_;
  std::optional<LocalStore> store;
  if (arguments_.storeDB) {
    emit("saving-local-store", "Saving dictation to local database");
    // Saved before delivery, which is not known yet: the flags follow it.
    const auto unknownUnlessNone = delivering ? std::nullopt : std::optional(false);
    storeWork([&] {
      store.emplace(*arguments_.storeDB);
      save(*store, unknownUnlessNone, unknownUnlessNone);
      if (cleanupFailure_) markFailed(*store);
    });
    if (!storeFailure_) emit("saved-local-store", "Saved dictation to local database");
  }
  std::optional<ClipboardKeeper> keeper;
  Delivery delivery;
  if (delivering) {
    keeper.emplace();
    delivery = deliver();
    // What actually happened: a paste that fell back to the clipboard is no paste.
    if (store && !storeFailure_) storeWork([&] { save(*store, delivery.copied, delivery.pasted); });
  }
  if (store && !storeFailure_ && !arguments_.rewriteCommandTemplate.empty() && finalFile_ && !deferred_ &&
      !cleanupFailure_)
    rewrite(*store);

  if (storeFailure_ || cleanupFailure_ || deferred_ || delivery.failure) {
    printLine(finalText);
    // A text that reached no store is the one to hear of first: it lives
    // only where it was printed, copied or pasted.
    if (storeFailure_) std::rethrow_exception(storeFailure_);
    if (cleanupFailure_) std::rethrow_exception(cleanupFailure_);
    if (deferred_) std::rethrow_exception(deferred_);
    reportDeliveryFailure(delivery.failure);
  }
  emit("completed", "Dictation session completed");
  printLine(finalText);
}

void DictateOnceRun::transcribe() {
  emit("transcribing", "Running local ASR command", arguments_.transcriptOutput.string());
  StagedOutput& output = transcriptStage_.emplace(arguments_.transcriptOutput);
  const fs::path written = output.run([&] {
    return runTranscriptionCommand(arguments_.commandTemplate, *arguments_.audio, output.path(), "auto",
                                   BlankTranscript::noSpeech, LogExcerpt::tail);
  });
  rawText_ = readToolText(output, written);
  try {
    transcriptFile_ = output.place(written);
    transcriptContents_ = output.placedContents();
    finalFile_ = transcriptFile_;
    finalContents_ = transcriptContents_;
  } catch (const foundation::Error&) {
    deferFailure();  // the text is known: it is stored and printed all the same
  }
  keep("transcript", rawText_);
  if (transcriptFile_) emit("transcribed", "Saved raw transcript", transcriptFile_->string());
}

void DictateOnceRun::cleanUp() {
  emit("cleaning", "Running local cleanup command", transcriptFile_->string());
  StagedOutput& output = cleanedStage_.emplace(arguments_.cleanedOutput);
  const fs::path written = output.run(
      [&] { return runCleanupCommand(arguments_.cleanupCommandTemplate, *transcriptContents_, output.path()); });
  cleanedText_ = readToolText(output, written);
  try {
    finalFile_ = output.place(written);
    finalContents_ = output.placedContents();
  } catch (const foundation::Error&) {
    finalFile_.reset();
    finalContents_.reset();
    deferFailure();
  }
  keep("cleaned-transcript", *cleanedText_);
  if (finalFile_) emit("cleaned", "Saved cleaned transcript", finalFile_->string());
}

void DictateOnceRun::save(LocalStore& store, std::optional<bool> copied, std::optional<bool> pasted) const {
  store.saveDictationSession(sessionId_, audio_, rawText_, cleanedText_, arguments_.asrModelId,
                             arguments_.asrRuntimeId, arguments_.asrFamily, "imported", arguments_.mode,
                             arguments_.customPrompt, copied, pasted);
}

// The stored dictation says why it holds only the raw text.
void DictateOnceRun::markFailed(LocalStore& store) const {
  std::string reason = "unknown error";
  try {
    std::rethrow_exception(cleanupFailure_);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  const std::string now = foundation::iso8601(clock_.wallNow());
  store.execute("UPDATE capture_sessions SET status = 'failed', failure_reason = ?, updated_at = ? WHERE id = ?",
                {reason, now, sessionId_});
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
  emit("rewriting", "Running explicit " + arguments_.mode + " rewrite command", finalFile_->string());
  // Taken before the tool runs: the row spans the rewrite.
  const std::string startedAt = foundation::iso8601(clock_.wallNow());
  const auto start = clock_.now();
  StagedOutput output(arguments_.rewriteOutput);
  const fs::path written = output.run([&] {
    return runRewriteCommand(arguments_.rewriteCommandTemplate, *finalContents_, output.path(), arguments_.mode,
                             arguments_.customPrompt);
  });
  const std::string rewrittenText = readToolText(output, written);
  const fs::path rewriteFile = output.place(written);
  keepInHistory("rewrite", rewrittenText, audio_, arguments_.historyDir);

  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  const std::string endedAt = foundation::iso8601(clock_.wallNow());
  const std::string runId = sessionId_ + "-rewrite-" + newSessionId();
  const foundation::JSONObject detail{
      {"custom_prompt",
       arguments_.customPrompt ? foundation::JSONValue(*arguments_.customPrompt) : foundation::JSONValue()},
      {"input_path", finalFile_->string()},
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
      {runId, sessionId_, startedAt, endedAt, finalFile_->string(), "audit_events:" + runId + "-output",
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
