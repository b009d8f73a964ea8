/*
 * Adapts the shared runtime state to the interfaces the bar and the menu read. The constructor
 * copies the two callbacks already on the state, and each setter builds on that copy, so a second
 * install replaces the first instead of stacking on it, and an empty callback puts the copy back.
 */
#include "stenor/shell/agent_shell_runtime.h"

#include "stenor/dictation/runtime_capture.h"

namespace stenor {

// The callbacks are read through runtime_, declared first and so already set; the parameter has
// been moved from by then.
AgentShellRuntime::AgentShellRuntime(std::shared_ptr<AgentRuntimeState> runtime)
    : runtime_(std::move(runtime)), stateBefore_(runtime_->onStateChange), receiptBefore_(runtime_->onReceipt) {}

std::optional<DictationPreferences::Cleanup> AgentShellRuntime::activeDictationCleanup() const {
  if (!runtime_->activeLiveDictation) return std::nullopt;
  return runtime_->activeLiveDictation->preferences.cleanup;
}

std::optional<foundation::SystemTime> AgentShellRuntime::busyPressUntil() const {
  if (!runtime_->busyPress) return std::nullopt;
  return runtime_->busyPress->until;
}

std::string AgentShellRuntime::livePartialText() const {
  const auto capture = runtime_->activeCapture();
  if (!capture) return "";
  const auto partials = capture->partials();
  return partials ? partials->partialText() : "";
}

void AgentShellRuntime::setOnStateChange(std::function<void()> callback) {
  if (!callback) {
    runtime_->onStateChange = stateBefore_;
    return;
  }
  // The saved callback is captured by value, so the installed function holds no pointer to this
  // adapter.
  runtime_->onStateChange = [before = stateBefore_, callback = std::move(callback)] {
    if (before) before();
    callback();
  };
}

void AgentShellRuntime::setOnReceipt(std::function<void()> callback) {
  if (!callback) {
    runtime_->onReceipt = receiptBefore_;
    return;
  }
  runtime_->onReceipt = [before = receiptBefore_, callback = std::move(callback)](const DictationReceipt& receipt) {
    if (before) before(receipt);
    callback();
  };
}

}  // namespace stenor
