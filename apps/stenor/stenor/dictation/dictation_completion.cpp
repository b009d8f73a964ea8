// AgentRuntimeState: the second half of a dictation. Stopping answers at
// once; the recognition runs as a background job whose result comes back to
// the main thread, where the dictation is saved, delivered and told.
//
// Every ending is guarded: a job whose dictation was cancelled, or whose
// state has moved on to another session, changes nothing.

#include "dispatch/cancellation_error.h"
#include "foundation/paths.h"
#include "stenor/dictation/agent_runtime_results.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/foundation/agent_log.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using runtime_results::JSONObject;
using runtime_results::result;

// The type held by an exception_ptr can be learnt only by rethrowing it. The pointer must not be
// null; both catch blocks that lead here fill it from std::current_exception.
bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const dispatch::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The value must be exactly "1": an unset variable or a word such as "true" leaves insertion on.
// It is read anew for each finished dictation.
bool hotkeyInsertionDisabled() {
  return foundation::paths::environment("VANTLE_STENOR_DISABLE_HOTKEY_INSERTION") == std::optional<std::string>("1");
}

DictationOutcomeCase storedCase(DictationOutcome::Kind kind) {
  using Kind = DictationOutcome::Kind;
  switch (kind) {
    case Kind::inserted: return DictationOutcomeCase::inserted;
    case Kind::copied: return DictationOutcomeCase::copied;
    case Kind::copiedNoTarget: return DictationOutcomeCase::copiedNoTarget;
    case Kind::copiedSecureInput: return DictationOutcomeCase::copiedSecureInput;
    case Kind::saved: return DictationOutcomeCase::saved;
    case Kind::failed: return DictationOutcomeCase::failed;
    case Kind::nothingHeard: return DictationOutcomeCase::nothingHeard;
  }
  // Reached only by a value outside the kinds listed above, which is then recorded as failed.
  return DictationOutcomeCase::failed;
}

// A text that reached neither the application nor the clipboard: it stays
// the latest text (and in the store).
DictationOutcome notCopiedOutcome() {
  return DictationOutcome::failed("Couldn't copy · text kept", OutcomeAction::openVantle());
}

// What a paste's result means for the user and for the delivery record.
std::pair<DictationOutcome, std::string> insertionOutcome(const InsertionResult& inserted, std::int64_t words) {
  // Every case returns its own pair except copiedNeedsAccessibility, which breaks out to the
  // return below the switch. That outcome counts as failed although the text was copied, because
  // the user has to act before a paste can work.
  switch (inserted.kind()) {
    case InsertionResult::Case::pasted:
      return {DictationOutcome::inserted(inserted.app().value_or("the app"), words), "pasted"};
    case InsertionResult::Case::copiedSecureInput:
      return {DictationOutcome::copiedSecureInput(inserted.app()), "secure-input"};
    case InsertionResult::Case::copiedNoTarget:
      return {DictationOutcome::copiedNoTarget(words), "no-target"};
    case InsertionResult::Case::notCopied:
      return {notCopiedOutcome(), "not-copied"};
    case InsertionResult::Case::copiedNeedsAccessibility:
      break;
  }
  return {DictationOutcome::failed("Copied · allow Accessibility to paste", OutcomeAction::allowAccessibility()),
          "needs-accessibility"};
}

}  // namespace

// Carries what a delivery needs to be recorded and told from deliver, through the paste job, to
// finishDelivery. It travels by value, so the job fills in its own copy and never touches the
// state from its thread.
struct AgentRuntimeState::FinishedDelivery {
  std::string text;
  std::string sessionId;
  std::optional<std::string> note;
  std::optional<fs::path> storeDB;
  DictationOutcome outcome;
  // Finer than the outcome: a failed outcome can stand for "not-copied", "needs-accessibility" or
  // "insertion-failed".
  std::string reason;
  // Both app fields stay empty unless a paste was asked for and its target process was found.
  std::optional<std::string> appBundleId;
  std::optional<std::string> appName;
  // A live dictation's status directory, where what became of the text and
  // the dictation's end are written; absent for a text pasted again.
  std::optional<fs::path> statusDir;
  std::optional<InsertionStatus> delivered;  // the copy's or the paste's stage, when one ran
};

// Recording is stopped before the job is queued, so recognition does not start on a capture that
// is still running. From here the session counts as processing, which is what the late callbacks
// check for before they change anything.
JSONValue AgentRuntimeState::stopLiveDictation(const ActiveLiveDictation& live) {
  activeLiveDictation.reset();
  live.capture->stop();
  setCaptureState("processing");
  trayState = "processing";
  setPipelineStage("transcribing");
  latestResult = result("prepared", "Transcribing locally…", live.sessionId);

  // The job and its callbacks hold the task as well, so it outlives the reset of processingTask_,
  // and a late callback can still ask whether it was cancelled.
  auto task = std::make_shared<ProcessingTask>(live.sessionId, live.storeDB, live.statusDir);
  processingTask_ = task;
  // Taken before recognition starts, so the speech run spans the real work.
  const foundation::SystemTime processingStartedAt = now();
  const auto post = parts_.postToMain;
  // A weak pointer, so a long recognition does not keep the state alive. It is locked inside the
  // posted callbacks, and if the state is gone by then they do nothing.
  const std::weak_ptr<AgentRuntimeState> weak = weak_from_this();
  // Called from the recognition job, so it only posts. The word is copied into the callback, and
  // reportStage checks the session once it runs on the main thread.
  DictationStage stage = [weak, post, session = live.sessionId](const std::string& word) {
    post([weak, session, word] {
      if (auto state = weak.lock()) state->reportStage(session, word);
    });
  };
  jobs_.run([weak, post, recognize = parts_.recognize, live, task, stage, processingStartedAt](std::stop_token shutdown) {
    // Passes a shutdown of the job runner on to the task whose token the recognition watches. If
    // the stop was already requested, the callback runs at once, before recognition begins.
    std::stop_callback onShutdown(shutdown, [task] { task->cancel(); });
    try {
      DictationOutput output = recognize(live, stage, task->token());
      post([weak, live, task, output = std::move(output), processingStartedAt] {
        if (auto state = weak.lock()) state->finishProcessing(live, task, output, processingStartedAt);
      });
    } catch (...) {
      // The exception crosses to the main thread as a pointer. No text is handed over, because
      // recognition did not produce one.
      post([weak, live, task, error = std::current_exception()] {
        if (auto state = weak.lock()) state->failProcessing(live, task, error, std::nullopt);
      });
    }
  });
  return *latestResult;
}

// Both halves are needed. If session A was cancelled and B is already processing, the ids differ
// for A's late job; if A itself has failed or completed, the id still matches but the state does
// not.
bool AgentRuntimeState::stillProcessing(const std::string& session) const {
  return sessionId == session && captureState_ == "processing";
}

void AgentRuntimeState::reportStage(const std::string& session, const std::string& stage) {
  if (stillProcessing(session)) setPipelineStage(stage);
}

// Runs on the main thread. The text is saved before it is delivered, so when a store is set and
// the save fails, nothing is pasted or copied.
void AgentRuntimeState::finishProcessing(const ActiveLiveDictation& live, const std::shared_ptr<ProcessingTask>& task,
                                         const DictationOutput& output, foundation::SystemTime processingStartedAt) {
  if (task->cancelled() || !stillProcessing(live.sessionId)) return;
  const std::string finalText = output.deliveredText();
  // With the error_code overload a file system error counts as no transcript instead of throwing
  // out of the callback.
  std::error_code noTranscript;
  tellStatus("transcribed", "Saved raw transcript", live.statusDir, live.sessionId, live.audioOutput.string(),
             fs::exists(live.transcriptOutput, noTranscript) ? std::optional(live.transcriptOutput.string())
                                                             : std::nullopt);
  if (live.storeDB) {
    try {
      const auto store = openStore(*live.storeDB);
      store->saveDictationSession(live.sessionId, live.audioOutput.string(), output.rawText, output.cleanedText,
                                  live.asrModelId, live.asrRuntimeId, live.asrFamily, "microphone", live.mode,
                                  std::nullopt, std::nullopt, std::nullopt, processingStartedAt);
      // Comes after the save, so a failed save leaves the audio in place. The inner try keeps a
      // discard error from reaching the outer catch, which would report a saved dictation as
      // failed.
      try {
        store->discardDictationAudio(live.sessionId, live.audioOutput);
      } catch (const std::exception&) {
        // The dictation is saved; audio that could not be discarded stays listed.
      }
    } catch (...) {
      // The capture state is still "processing" here, so the guard in failProcessing lets this
      // through, and the finished text goes along to become the latest one.
      failProcessing(live, task, std::current_exception(), finalText);
      return;
    }
  }
  latestText = finalText;
  setLastError(std::nullopt);
  // Saving alone is the default, and only the mode "talk" can change it. The switch is tested
  // before the preference, so turning insertion off also stops the copy.
  Delivery delivery = Delivery::saveOnly();
  if (live.mode == "talk" && !hotkeyInsertionDisabled()) {
    if (live.preferences.output == DictationPreferences::Output::copy) {
      delivery = Delivery::copyOnly();
    } else {
      setPipelineStage("inserting");
      delivery = Delivery::insert(live.targetPID);
    }
  }
  // Clears the slot only while it still holds this task, so a newer dictation's task is left
  // alone. The capture state stays "processing" until finishDelivery completes it.
  if (processingTask_ == task) processingTask_.reset();
  deliver(finalText, live.sessionId, delivery, output.note, live.storeDB, {}, live.statusDir);
}

// `keptText` is the finished text of a dictation whose saving failed: it
// stays recoverable instead of being lost with the rows.
void AgentRuntimeState::failProcessing(const ActiveLiveDictation& live, const std::shared_ptr<ProcessingTask>& task,
                                       std::exception_ptr error, const std::optional<std::string>& keptText) {
  // A cancelled or superseded dictation ends silently here: no status line, no receipt and no
  // change to the state.
  if (task->cancelled() || isCancellation(error) || !stillProcessing(live.sessionId)) return;
  if (processingTask_ == task) processingTask_.reset();
  if (parts_.isNoSpeech(error)) {
    // This clears the session, so the lines below take the id from the dictation itself and not
    // from the state.
    const JSONValue ended =
        finishCaptureWithoutSpeech(live.sessionId, live.audioOutput, live.transcriptOutput, live.storeDB);
    tellStatus("nothing-heard", runtime_results::messageOf(ended), live.statusDir, live.sessionId);
    setPipelineStage("ready");
    emit(DictationOutcome::nothingHeard(), std::nullopt, live.sessionId);
    return;
  }
  // Without a kept text the previous latest text stays as it was, so a failed recognition does not
  // wipe it.
  if (keptText) latestText = keptText;
  endProcessingInFailure(live, diagnosticMessage(error));
}

// The state, the stored row and the latest result are settled before the receipt goes out, so
// whoever receives it can read them. The receipt has a short fixed text; the full message is in
// the last error, the row and the result.
void AgentRuntimeState::endProcessingInFailure(const ActiveLiveDictation& live, const std::string& message) {
  setCaptureState("failed");
  trayState = "blocked";
  setPipelineStage("failed");
  setLastError(message);
  if (live.storeDB) {
    try {
      openStore(*live.storeDB)->failCaptureDraft(live.sessionId, message);
    } catch (const std::exception&) {
      // The row stays 'recording' until the next start marks it failed.
    }
  }
  latestResult = result("blocked", message, live.sessionId);
  reportFailure(live.sessionId, message, live.statusDir, live.audioOutput.string());
  emit(DictationOutcome::failed("Couldn't transcribe · draft kept", OutcomeAction::openVantle()), std::nullopt,
       live.sessionId);
}

void AgentRuntimeState::reportFailure(const std::string& session, const std::string& message,
                                      const std::optional<fs::path>& statusDir,
                                      const std::optional<std::string>& audioPath) {
  writeAgentLogLine("Dictation " + session + " failed: " + message, now());
  tellStatus("failed", message, statusDir, session, audioPath);
}

JSONValue AgentRuntimeState::finishCaptureWithoutSpeech(const std::string& session, const fs::path& audioOutput,
                                                        const fs::path& transcriptOutput,
                                                        const std::optional<fs::path>& storeDB) {
  // The suffix is appended, not swapped: a transcript "out.json" has its companion at
  // "out.json.txt".
  const Discard discard =
      discardRecording(session, storeDB, {audioOutput, transcriptOutput, fs::path(transcriptOutput.string() + ".txt")});
  // The session is cleared whether or not the files could be removed; a failed removal shows only
  // in the error and the "blocked" result, which still names the old session.
  clearSession();
  if (discard.kind == Discard::Kind::failed) {
    const std::string message = "No speech was detected, but the recording could not be removed: " + discard.failure;
    setLastError(message);
    latestResult = result("blocked", message, session);
    return *latestResult;
  }
  latestResult = result("saved", "No speech was detected, so nothing was saved or inserted.", std::nullopt,
                        JSONObject{{"latestText", nullptr}});
  return *latestResult;
}

// Saving and copying finish before this returns; a paste is queued and finishes later. Either way
// the end is finishDelivery, which calls `done`, except that a paste outliving the state never
// calls it.
void AgentRuntimeState::deliver(const std::string& text, const std::string& session, const Delivery& delivery,
                                const std::optional<std::string>& note, const std::optional<fs::path>& storeDB,
                                std::function<void()> done, const std::optional<fs::path>& statusDir) {
  const std::int64_t words = DictationOutcome::wordCount(text);
  FinishedDelivery finished{.text = text, .sessionId = session, .note = note, .storeDB = storeDB,
                            .outcome = DictationOutcome::saved(words), .reason = "saved", .statusDir = statusDir};
  if (delivery.kind == Delivery::Kind::copyOnly) {
    if (parts_.desktop()->pasteboard().setString(text)) {
      finished.outcome = DictationOutcome::copied(words);
      finished.reason = "copy-preference";
      finished.delivered = InsertionStatus{"copied", "Copied final text to clipboard"};
    } else {
      finished.outcome = notCopiedOutcome();
      finished.reason = "not-copied";
      finished.delivered =
          InsertionStatus{"copy-failed", "The clipboard did not take the text; Vantle keeps it as the latest dictation"};
    }
  }
  if (delivery.kind != Delivery::Kind::insert) {
    finishDelivery(finished, done);
    return;
  }
  TextInserter inserter = makeInserter();
  // Looked up before the paste, so the record names the target even when the paste does not land.
  // If the process has quit, both names stay empty.
  if (delivery.targetPID) {
    if (const auto app = parts_.desktop()->target(*delivery.targetPID)) {
      finished.appBundleId = app->bundleIdentifier;
      finished.appName = app->name;
    }
  }
  // The paste settles off the main thread; its result comes back to it.
  // Pastes take turns: they share the clipboard (and the inserters' display).
  jobs_.run([weak = weak_from_this(), post = parts_.postToMain, inserter, finished, words, pid = delivery.targetPID,
             done, turn = pasteTurn_](std::stop_token) mutable {
    try {
      // Held until the end of the try block, so a second paste waits on its own job thread and not
      // on the main one.
      std::lock_guard ours(*turn);
      const InsertionResult inserted = inserter.insert(finished.text, pid);
      std::tie(finished.outcome, finished.reason) = insertionOutcome(inserted, words);
      finished.delivered = insertionStatus(inserted, "pasted");
    } catch (...) {
      // The text is still the latest one and can be recovered or pasted again.
      finished.outcome = DictationOutcome::failed("Couldn't paste · text kept", OutcomeAction::openVantle());
      finished.reason = "insertion-failed";
      finished.delivered = InsertionStatus{"paste-failed", "Paste failed (" + diagnosticMessage(std::current_exception()) +
                                                               "); Vantle keeps the text as the latest dictation"};
    }
    post([weak, finished, done] {
      if (auto state = weak.lock()) state->finishDelivery(finished, done);
    });
  });
}

// The common end of saving, copying and pasting, on the main thread.
void AgentRuntimeState::finishDelivery(const FinishedDelivery& finished, const std::function<void()>& done) {
  if (finished.storeDB) {
    try {
      openStore(*finished.storeDB)
          ->recordDictationDelivery(finished.sessionId, storedCase(finished.outcome.kind()), finished.reason,
                                    finished.appBundleId, finished.appName);
    } catch (const std::exception&) {
      // The dictation itself is saved; only the delivery record is missing.
    }
  }
  // A paste may settle after another dictation has begun, whose state must not be marked
  // completed. "completed" is accepted too, for a delivery of a session that had already ended.
  // The result, status and receipt below follow in any case, as they carry their own session id.
  if (sessionId == finished.sessionId && (captureState_ == "processing" || captureState_ == "completed")) {
    setCaptureState("completed");
    trayState = "recoverable";
    setPipelineStage("complete");
  }
  latestResult = result("saved", resultMessage(finished.outcome, finished.note), finished.sessionId,
                        JSONObject{{"latestText", finished.text}, {"outcome", finished.outcome.kindWord()}});
  if (finished.statusDir) {
    // Empty when the text was only saved; the channel then goes straight from "transcribed" to
    // "completed".
    if (finished.delivered)
      tellStatus(finished.delivered->stage, finished.delivered->message, finished.statusDir, finished.sessionId);
    tellStatus("completed", "Dictation session completed", finished.statusDir, finished.sessionId);
  }
  emit(finished.outcome, finished.note, finished.sessionId);
  // Comes last, so the callback finds the state and the receipt settled. An empty function is
  // allowed.
  if (done) done();
}

std::string AgentRuntimeState::resultMessage(const DictationOutcome& outcome, const std::optional<std::string>& note) {
  std::string base;
  switch (outcome.kind()) {
    case DictationOutcome::Kind::inserted:
      base = "Inserted into " + outcome.app().value_or("") + ". Saved in history.";
      break;
    case DictationOutcome::Kind::copied:
      base = "Copied. Saved in history.";
      break;
    case DictationOutcome::Kind::copiedNoTarget:
      base = "No text field took the paste. Copied; press Ctrl+V to paste.";
      break;
    case DictationOutcome::Kind::copiedSecureInput:
      base = "A secure field is focused. Copied; press Ctrl+V to paste.";
      break;
    case DictationOutcome::Kind::saved:
      base = "Dictation saved locally.";
      break;
    case DictationOutcome::Kind::failed:
      // Failures bring their own wording, such as "Couldn't paste · text kept".
      base = outcome.message();
      break;
    case DictationOutcome::Kind::nothingHeard:
      base = "Nothing heard.";
      break;
  }
  // The note follows after one space: "Copied. Saved in history." with the note "cleanup fell
  // back" gives "Copied. Saved in history. cleanup fell back".
  return note ? base + " " + *note : base;
}

}  // namespace stenor
