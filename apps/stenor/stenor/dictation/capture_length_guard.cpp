/*
 * Compares a recording's elapsed time with its limit on each check() and moves through two one-way
 * flags, warned_ and stopped_. A session id that differs from the remembered one reloads the limit
 * and resets both. The guard has no timer, so a limit is noticed only at the next check(), and a
 * late one may stop the recording without a warning.
 */
#include "stenor/dictation/capture_length_guard.h"

#include <algorithm>
#include <chrono>

#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/status_events.h"

namespace stenor {

CaptureLengthGuard::CaptureLengthGuard(std::optional<std::filesystem::path> statusDir,
                                       std::function<void(const std::string&)> perform)
    : statusDir_(std::move(statusDir)), perform_(std::move(perform)) {}

std::string CaptureLengthGuard::describe(std::int64_t seconds) {
  // 5400 is no whole number of hours and gives "90-minute"; 90 is cut down to "1-minute".
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "-hour";
  return std::to_string(seconds / 60) + "-minute";
}

void CaptureLengthGuard::setWarning(AgentRuntimeState& runtime, std::optional<std::string> warning) {
  // Listeners are told only of a real change, although check() runs on every pass.
  if (runtime.captureWarning == warning) return;
  runtime.captureWarning = std::move(warning);
  runtime.stateDidChange();
}

void CaptureLengthGuard::emit(const AgentRuntimeState& runtime, const std::string& stage,
                              const std::string& message) {
  try {
    emitStatus(stage, message, statusDir_, runtime.sessionId.value_or(newSessionId()));
  } catch (const std::exception&) {
    // The warning and the stop do not depend on the status channel.
  }
}

void CaptureLengthGuard::check(AgentRuntimeState& runtime, foundation::SystemTime now) {
  const std::string& state = runtime.captureState();
  // Processing keeps the warning on show; any other state but recording clears it.
  if (state != "recording" && state != "processing") setWarning(runtime, std::nullopt);
  if (state != "recording" || !runtime.startedAt) return;
  if (runtime.sessionId != sessionId_) {
    sessionId_ = runtime.sessionId;
    limit_ = runtime.sessionKind == "meeting" ? kMeetingLimitSeconds
                                              : DictationPreferences::load(statusDir_).maxRecordingSeconds;
    warned_ = false;
    stopped_ = false;
    setWarning(runtime, std::nullopt);
  }
  if (stopped_) return;
  const std::int64_t elapsed =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *runtime.startedAt).count());
  const std::string name = describe(limit_);
  if (elapsed < limit_) {
    // For 300 the warning is due from 300 - 30 = 270 seconds, for 40 from 40 - 20 = 20.
    if (warned_ || elapsed < limit_ - std::min<std::int64_t>(limit_ / 2, 30)) return;
    warned_ = true;
    const std::string warning = "Recording stops in " + std::to_string(limit_ - elapsed) + " seconds at the " +
                                name + " limit.";
    setWarning(runtime, warning);
    emit(runtime, "capture-limit-warning", warning);
    return;
  }
  // Set before perform_, so a check() made during the stop does not ask again.
  stopped_ = true;
  const std::string reached =
      "Recording reached the " + name + " limit and stopped. Everything you said is being transcribed.";
  setWarning(runtime, reached);
  emit(runtime, "capture-limit-reached", reached);
  perform_("__stop");
}

}  // namespace stenor
