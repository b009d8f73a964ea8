#pragma once
// AgentShellRuntime: the agent's runtime state as the bar (HUDRuntime) and
// the menu (VantleMenuRuntime) read it. The change callbacks it installs
// are added to whatever the runtime already calls (the service loop wakes
// its main loop there), never put in their place.
//
// Main thread only; the runtime state must outlive it.

#include <memory>

#include "stenor/bar/hud_runtime.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/shell/vantle_menu.h"

namespace stenor {

class AgentShellRuntime final : public HUDRuntime, public VantleMenuRuntime {
 public:
  explicit AgentShellRuntime(std::shared_ptr<AgentRuntimeState> runtime);

  // Both
  std::string captureState() const override { return runtime_->captureState(); }
  std::string pipelineStage() const override { return runtime_->pipelineStage(); }
  std::optional<foundation::SystemTime> startedAt() const override { return runtime_->startedAt; }
  std::optional<std::string> captureWarning() const override { return runtime_->captureWarning; }

  // HUDRuntime
  std::optional<DictationReceipt> receipt() const override { return runtime_->receipt; }
  std::optional<DictationPreferences::Cleanup> activeDictationCleanup() const override;
  std::optional<std::string> busyNotice(foundation::SystemTime now) const override { return runtime_->busyNotice(now); }
  std::optional<foundation::SystemTime> busyPressUntil() const override;
  std::optional<fs::path> statusDirectory() const override { return runtime_->statusDirectory; }
  std::vector<float> volumeBands() const override { return runtime_->volumeBands(); }
  void refreshLivePartial() override { runtime_->refreshLivePartial(); }
  std::string livePartialText() const override;
  bool wantsLivePartials() const override { return runtime_->wantsLivePartials; }
  void setWantsLivePartials(bool wants) override { runtime_->wantsLivePartials = wants; }
  void setHUDPlacement(const std::string& placement) override { runtime_->hudPlacement = placement; }
  void setHUDVertical(bool vertical) override { runtime_->hudVertical = vertical; }
  void setNotchAvailable(bool available) override { runtime_->notchAvailable = available; }
  void setOnStateChange(std::function<void()> callback) override;
  void setOnReceipt(std::function<void()> callback) override;

  // VantleMenuRuntime
  std::optional<std::string> lastError() const override { return runtime_->lastError(); }
  void setLastError(std::optional<std::string> error) override { runtime_->setLastError(std::move(error)); }
  std::string hotkeyState() const override { return runtime_->hotkeyState; }
  std::optional<std::string> hotkeyError() const override { return runtime_->hotkeyError; }
  std::optional<std::string> latestText() const override { return runtime_->latestText; }
  void pasteText(const std::string& text) override { runtime_->copyText(text, true); }

  AgentRuntimeState& state() { return *runtime_; }

 private:
  std::shared_ptr<AgentRuntimeState> runtime_;
  std::function<void()> stateBefore_;  // what the runtime called before the bar's callback
  std::function<void(const DictationReceipt&)> receiptBefore_;
};

}  // namespace stenor
