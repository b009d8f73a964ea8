/*
 * Ties the dictation shortcut's controller to the agent's runtime, its settings file and its
 * status reports. The controller's callbacks turn presses into dictation commands, while repeated
 * refresh passes expire pauses, beat the monitor and apply the settings file when its time stamp
 * changes. The outcome lands in the runtime's hotkeyState and hotkeyError, from which the answer
 * to a resume request is then built. Expired pauses and edited settings are noticed in a refresh
 * pass, so the passes must keep coming. Without a controller the refresh does nothing and health
 * is null, but coverage reports are still taken.
 */
#include "stenor/service/hotkey_service_glue.h"

#include <system_error>
#include <utility>

#include "foundation/numbers.h"
#include "stenor/dictation/hotkey_last_good.h"
#include "stenor/dictation/trigger_settings.h"
#include "stenor/foundation/agent_log.h"
#include "stenor/foundation/hotkey_settings.h"
#include "stenor/foundation/status_events.h"
#include "stenor/service/contract_parameters.h"

namespace stenor {
namespace {

// An absent recordId is written as an explicit null, so the key is present in every record.
JSONValue statusRecord(const std::string& status, const std::string& message, const std::optional<std::string>& recordId) {
  return JSONObject{{"status", status}, {"message", message},
                    {"recordId", recordId ? JSONValue(*recordId) : JSONValue(nullptr)}};
}

ContractResponse answer(const ContractRequest& request, JSONValue result) {
  return ContractResponse{.id = request.id, .ok = true, .result = std::move(result)};
}

// A missing path and a file whose time can't be read both give nullopt, which lets callers compare
// "no file" like any other stamp. The error_code overload keeps a missing file from throwing.
std::optional<std::filesystem::file_time_type> modificationTime(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  std::error_code error;
  const auto stamp = std::filesystem::last_write_time(*file, error);
  if (error) return std::nullopt;
  return stamp;
}

}  // namespace

HotkeyServiceGlue::HotkeyServiceGlue(Context context) : context_(std::move(context)) {}

// This handler and the two below capture the bare this pointer, so the glue must stay at its
// address for as long as the controller may call them.
NativeHotkeyController::OnEvent HotkeyServiceGlue::eventHandler() {
  return [this](const NativeTriggerSettings& settings, bool pressed, DictationHotkeySource source) {
    onEvent(settings, pressed, source);
  };
}

NativeHotkeyController::OnLeak HotkeyServiceGlue::leakHandler() {
  return [this](const std::string& message) { onLeak(message); };
}

NativeHotkeyController::OnTapDisabled HotkeyServiceGlue::tapHandler() {
  return [this](DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters) { onTapDisabled(reason, counters); };
}

// Each report goes out under a new session id, apart from that of any dictation. An exception
// other than foundation::Error still reaches the caller.
void HotkeyServiceGlue::emit(const std::string& stage, const std::string& message) const {
  try {
    emitStatus(stage, message, context_.statusDir, newSessionId());
  } catch (const foundation::Error&) {
    // The hot key works on whether or not its report was written.
  }
}

// The label as the settings hold it; callers pass it through formatHotkeyLabel for messages but
// return it unformatted as a recordId.
std::optional<std::string> HotkeyServiceGlue::label() const {
  if (!controller_ || !controller_->settings()) return std::nullopt;
  return controller_->settings()->hotkey.label;
}

// A release skips the report and the mode selection but still reaches the switch, because the
// capture mode and the capture state decide together what either edge means. On a press the mode
// is selected before the command runs.
void HotkeyServiceGlue::onEvent(const NativeTriggerSettings& settings, bool pressed, DictationHotkeySource source) {
  AgentRuntimeState& runtime = *context_.runtime;
  if (pressed) {
    emit("hotkey-pressed", "Dictation hotkey pressed (" + std::string(displayName(source)) + ")");
    if (context_.selectMode) context_.selectMode("talk");
  }
  switch (dictationHotkeyCommand(settings.captureMode, pressed, runtime.captureState())) {
    case DictationHotkeyCommand::toggle:
      context_.performCommand("talk");
      break;
    case DictationHotkeyCommand::busy:
      // The press starts nothing, but the runtime is told when it came.
      runtime.noteBusyPress(context_.clock->wallNow());
      emit("hotkey-busy", "Dictation hotkey pressed while the last dictation is " + runtime.pipelineStage() +
                              "; the bar says so and Esc cancels it.");
      break;
    case DictationHotkeyCommand::ignore:
      break;
  }
}

void HotkeyServiceGlue::onLeak(const std::string& message) { emit("hotkey-leaked", message); }

void HotkeyServiceGlue::onTapDisabled(DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters) {
  emit("hotkey-tap-disabled",
       std::string("The system switched the dictation hotkey's key-event watch off (") +
           (reason == DictationHotkeyTapDisable::userInput ? "user input" : "timeout") +
           ") and Vantle switched it back on; the X11 grab held the shortcut meanwhile. Since launch: " +
           std::to_string(counters.disabledByTimeout) + " by timeout, " + std::to_string(counters.disabledByUserInput) +
           " by user input.");
}

// If either side is not a JSON object there is nothing to merge, and the controller's own value is
// returned as it is.
JSONValue HotkeyServiceGlue::health() {
  if (!controller_) return nullptr;
  const JSONValue own = controller_->health().json();
  const JSONValue monitor = context_.monitor->json();
  if (!own.asObject() || !monitor.asObject()) return own;
  JSONObject merged = *own.asObject();
  for (const auto& [key, value] : *monitor.asObject()) merged.emplace(key, value);  // the controller's keys stay
  return merged;
}

// Force skips the time stamp comparison but not the pause: while a client holds the shortcut
// suspended, the settings file is not read either way.
void HotkeyServiceGlue::refreshNativeHotkeyIfNeeded(bool force) {
  if (!controller_) return;
  const auto now = context_.clock->wallNow();
  // Runs before the suspended check, so a pause that has just run out no longer stops this same
  // pass.
  if (controller_->expireSuspensions(now))
    emit("hotkey-resumed", "Dictation hotkey resumed: the shortcut recorder stopped renewing its pause");
  // The beat comes before the early return, so the monitor is still fed while the shortcut is
  // paused.
  context_.monitor->beat(controller_->health(), now);
  if (controller_->health().suspended) return;
  controller_->maintain();

  AgentRuntimeState& runtime = *context_.runtime;
  // The settings file may not have changed since registration failed, so the stamp check below
  // would end the pass and leave the runtime at "blocked". A registration that has succeeded since
  // is therefore picked up here.
  if (runtime.hotkeyState == "blocked" && controller_->settings() && controller_->registered()) {
    runtime.hotkeyState = "ready";
    runtime.hotkeyError.reset();
    emit("hotkey-listening", "Dictation hotkey " + formatHotkeyLabel(controller_->settings()->hotkey.label) +
                                 " registered once the system released it");
  }

  // The stamp is taken before the file is read. If the file is written in between, the older stamp
  // is remembered and the next pass sees a difference and reads again.
  const auto stamp = modificationTime(triggerStateURL(context_.statusDir));
  if (!force && stamp == triggerStamp_) return;  // also when neither exists
  const NativeTriggerSettingsLoad load = loadNativeTriggerSettings(context_.statusDir);
  const TriggerSettingsResolution resolution =
      resolveTriggerSettings(load, controller_->settings(), HotkeyLastKnownGood::load(context_.statusDir));
  // A kept resolution leaves the stamp, so the file is read again next time.
  if (resolution.kind == TriggerSettingsResolution::Kind::keep) {
    reportUnusableDocument(load, stamp, controller_->settings());
    return;
  }

  // Remembered even when apply fails, so an unchanged file is not applied again on every pass; the
  // blocked check above notices a later registration.
  triggerStamp_ = stamp;
  const bool ok = controller_->apply(resolution.settings);
  // Settings are kept as the last good ones once they have registered; restored ones came from
  // that record and need no saving.
  if (resolution.settings && ok && !resolution.restored) HotkeyLastKnownGood::save(*resolution.settings, context_.statusDir);
  // With the record gone, a shortcut that was unset can't be brought back by a later restore.
  if (load.kind == NativeTriggerSettingsLoad::Kind::unset) HotkeyLastKnownGood::remove(context_.statusDir);
  reportUnusableDocument(load, stamp, ok ? resolution.settings : std::nullopt);
  reportApplied(ok, resolution.settings, resolution.restored);
  // No document, or one that names no shortcut; one that cannot be used was told above.
  reportMissingShortcut(!resolution.settings && !load.problem);
  if (ok) startMonitorOnce();
}

// Tells a problem once per file stamp. A kept resolution brings every pass back here with the same
// stamp, which would otherwise fill the log.
void HotkeyServiceGlue::reportUnusableDocument(const NativeTriggerSettingsLoad& load,
                                               const std::optional<std::filesystem::file_time_type>& stamp,
                                               const std::optional<NativeTriggerSettings>& inForce) {
  if (!load.problem) {
    // Forgetting the stamp means a problem that returns after a usable load is told again.
    reportedProblemStamp_.reset();
    return;
  }
  // The outer optional says whether a problem was told, the inner one whether the file had a
  // readable time, so a told problem without a stamp is also recognised.
  if (reportedProblemStamp_ && *reportedProblemStamp_ == stamp) return;
  reportedProblemStamp_ = stamp;
  const auto file = triggerStateURL(context_.statusDir);
  const std::string message = "The dictation shortcut settings in " + (file ? file->string() : "trigger-state.json") +
                              " can't be used: " + *load.problem + ". " +
                              (inForce ? formatHotkeyLabel(inForce->hotkey.label) + " stays in force."
                                       : std::string("No dictation shortcut is in force."));
  writeAgentLogLine(message, context_.clock->wallNow());
  emit("hotkey-settings-unusable", message);
}

void HotkeyServiceGlue::reportMissingShortcut(bool missing) {
  if (!missing) {
    toldMissingShortcut_ = false;
    return;
  }
  // Sets the flag and tests its former value in one step: the first call logs, later ones return
  // until a call with missing false clears it.
  if (std::exchange(toldMissingShortcut_, true)) return;
  const auto file = triggerStateURL(context_.statusDir);
  writeAgentLogLine("No dictation shortcut is set: write " + (file ? file->string() : "trigger-state.json") +
                        " (see the README)",
                    context_.clock->wallNow());
}

// Success gives "ready", a failure with settings "blocked", and a failure without any
// "needs-setup". Only "blocked" carries an error text.
void HotkeyServiceGlue::reportApplied(bool ok, const std::optional<NativeTriggerSettings>& settings, bool restored) {
  AgentRuntimeState& runtime = *context_.runtime;
  const std::string shortcut = settings ? formatHotkeyLabel(settings->hotkey.label) : "";
  if (ok) {
    runtime.hotkeyState = "ready";
    runtime.hotkeyError.reset();
    std::string sources;
    if (controller_->tapActive()) sources = displayName(DictationHotkeySource::eventTap);
    if (controller_->carbonRegistered())
      sources += std::string(sources.empty() ? "" : " + ") + std::string(displayName(DictationHotkeySource::carbon));
    emit("hotkey-listening", "Dictation hotkey " + shortcut + " registered (" + sources + ")" +
                                 (restored ? ", restored from the last shortcut that worked because the settings "
                                             "file could not be read"
                                           : ""));
  } else if (settings) {
    runtime.hotkeyState = "blocked";
    runtime.hotkeyError = hotkeyRegistrationFailureMessage(shortcut, controller_->lastError());
    emit("hotkey-registration-failed",
         "Dictation hotkey registration failed: " + controller_->lastError().value_or("unknown"));
  } else {
    runtime.hotkeyState = "needs-setup";
    runtime.hotkeyError.reset();
    emit("hotkey-needs-setup", "Dictation hotkey is not configured");
  }
}

// Called after each successful apply, but the monitor starts at the first one. The flag is set
// before the start, so a start that throws is not tried again.
void HotkeyServiceGlue::startMonitorOnce() {
  if (monitorStarted_) return;
  monitorStarted_ = true;
  const auto gap = context_.monitor->start(context_.statusDir, context_.clock->wallNow(), context_.bootTime());
  if (gap) emit(gap->afterRestart ? "hotkey-resumed-after-restart" : "hotkey-gap", gap->message());
}

// Returning nullopt leaves the request to the caller.
std::optional<ContractResponse> HotkeyServiceGlue::respond(const ContractRequest& request) {
  if (request.method != "suspendHotkey" && request.method != "reportHotkeyCoverage") return std::nullopt;
  if (protocolRejection(request)) return std::nullopt;  // the dispatcher gives the refusal
  return request.method == "suspendHotkey" ? hotkeySuspensionResponse(request) : hotkeyCoverageResponse(request);
}

ContractResponse HotkeyServiceGlue::hotkeySuspensionResponse(const ContractRequest& request) {
  const auto clientId = stringParam(request.params, "clientId");
  if (!clientId || clientId->empty()) return ContractResponse::failure("suspendHotkey requires clientId", request.id);
  if (!controller_)
    return answer(request, statusRecord("prepared", "This agent doesn't listen for the dictation shortcut.", std::nullopt));
  // Anything but true, a missing value included, counts as a resume.
  if (optionalBoolParam(request.params, "suspended") == true) {
    // The answer is the same whether or not suspend returns true; just the status report depends
    // on it.
    if (controller_->suspend(*clientId, context_.clock->wallNow()))
      emit("hotkey-suspended", "Dictation hotkey released while a new one is recorded");
    return answer(request,
                  statusRecord("saved", "The dictation shortcut is paused while you record a new one.", std::nullopt));
  }
  controller_->resume(*clientId);
  // Forced, so that settings written during the pause are in force before the label and state are
  // read for the answer.
  refreshNativeHotkeyIfNeeded(true);
  const AgentRuntimeState& runtime = *context_.runtime;
  const auto shortcut = label();
  // Must be asked first: with another client still pausing, the refresh returned early and
  // hotkeyState may be out of date.
  if (controller_->health().suspended)
    return answer(request, statusRecord("prepared", "Another Vantle window is still recording a shortcut.", shortcut));
  if (runtime.hotkeyState == "ready")
    return answer(request, statusRecord("saved", (shortcut ? formatHotkeyLabel(*shortcut) : "The shortcut") + " is ready.",
                                        shortcut));
  if (runtime.hotkeyState == "needs-setup")
    return answer(request, statusRecord("prepared", "No dictation shortcut is set yet.", std::nullopt));
  return answer(request, statusRecord("blocked",
                                      runtime.hotkeyError.value_or(
                                          hotkeyRegistrationFailureMessage(formatHotkeyLabel(shortcut.value_or("")),
                                                                           std::nullopt)),
                                      shortcut));
}

ContractResponse HotkeyServiceGlue::hotkeyCoverageResponse(const ContractRequest& request) {
  // A missing or negative count becomes 0: -3 is reported as "0 presses" and skips the block
  // below, while 1 reads "1 press".
  const std::int64_t presses = std::max<std::int64_t>(intParam(request.params, "presses").value_or(0), 0);
  const double seconds = std::max(doubleParam(request.params, "seconds").value_or(0), 0.0);
  emit("hotkey-covered", "The desktop app held the dictation hotkey for " + foundation::formatFixed(seconds, 1) +
                             " s while no agent answered and caught " + std::to_string(presses) + " press" +
                             (presses == 1 ? "" : "es") + ".");
  if (presses > 0) {
    const auto now = context_.clock->wallNow();
    // Counted before the write, so the written state includes these presses.
    context_.monitor->addCoveredPresses(presses);
    context_.monitor->write(now);
    const auto shortcut = label();
    AgentRuntimeState& runtime = *context_.runtime;
    // Those presses started no dictation here, so the user is asked to press again.
    runtime.emit(DictationOutcome::failed(
                     "Vantle restarted · press " + (shortcut ? formatHotkeyLabel(*shortcut) : "your shortcut") + " again",
                     std::nullopt),
                 std::nullopt, runtime.sessionId);
  }
  return answer(request, statusRecord("saved", "Coverage recorded.", std::nullopt));
}

void HotkeyServiceGlue::releaseClients(const std::set<std::string>& clientIds) {
  if (!controller_) return;
  bool resumed = false;
  // Resume stands left of the || so that it runs for every client; the other way round, the first
  // true would skip the rest.
  for (const auto& clientId : clientIds) resumed = controller_->resume(clientId) || resumed;
  // One refresh after the loop serves all the clients released, and none is made if no resume
  // returned true.
  if (resumed) refreshNativeHotkeyIfNeeded(true);
}

}  // namespace stenor
