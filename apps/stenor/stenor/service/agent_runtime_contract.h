/*
 * Lets code written against ContractRuntime, such as the dispatcher and the event publisher, work
 * on the live runtime without knowing its type. Plain forwards sit inline, while members that test
 * for absence or convert between types are defined out of line. Readings are returned by value, so
 * a caller holds a snapshot: two readings taken around an operation may disagree.
 */
#pragma once
// The contract's view of the agent's one AgentRuntimeState: every reading
// and operation forwarded to the state itself. The state must outlive the
// adapter. Main thread only, like the state.

#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/service/contract_runtime.h"

namespace stenor {

class AgentRuntimeContract final : public ContractRuntime {
 public:
  // Takes a non-const reference because the operations change the state; the readings are const
  // only towards the adapter.
  explicit AgentRuntimeContract(AgentRuntimeState& state) : state_(state) {}

  std::optional<std::string> sessionId() const override { return state_.sessionId; }
  std::string sessionKind() const override { return state_.sessionKind; }
  // Computed by the state on each call, whereas the tray state below is a stored field. The two
  // can therefore move separately: holdRecoveredText sets the tray state and writes no capture
  // state itself.
  std::string captureState() const override { return state_.captureState(); }
  std::string trayState() const override { return state_.trayState; }
  std::optional<std::string> latestText() const override { return state_.latestText; }
  // Copies the whole JSON value, so a caller may keep or alter it without touching the state.
  std::optional<JSONValue> latestReview() const override { return state_.latestReview; }
  std::optional<JSONValue> latestResult() const override { return state_.latestResult; }
  std::optional<std::string> lastError() const override { return state_.lastError(); }
  std::optional<std::string> selectedAsrModelId() const override { return state_.selectedAsrModelId; }
  std::optional<std::string> selectedAsrRuntimeId() const override { return state_.selectedAsrRuntimeId; }
  std::optional<std::string> selectedAsrFamily() const override { return state_.selectedAsrFamily; }
  std::string pipelineStage() const override { return state_.pipelineStage(); }
  std::optional<std::filesystem::path> statusDirectory() const override { return state_.statusDirectory; }
  std::string hotkeyState() const override { return state_.hotkeyState; }
  std::optional<std::string> hotkeyError() const override { return state_.hotkeyError; }
  std::optional<JSONValue> hotkeyHealth() const override;
  std::optional<std::string> captureWarning() const override { return state_.captureWarning; }
  std::optional<std::chrono::system_clock::time_point> startedAt() const override { return state_.startedAt; }
  std::optional<JSONValue> receipt() const override;
  std::optional<std::int64_t> receiptId() const override;
  std::optional<std::string> hudPlacement() const override { return state_.hudPlacement; }
  bool hudVertical() const override { return state_.hudVertical; }
  bool notchAvailable() const override { return state_.notchAvailable; }

  std::int64_t audioLevel() const override { return state_.audioLevel(); }
  std::vector<float> volumeBands() const override { return state_.volumeBands(); }
  std::optional<LiveCaptureView> liveCapture() const override;

  // Not a const reading like those above: it asks the state to update itself and returns nothing,
  // so its effect shows only in later readings.
  void refreshLivePartial() override { state_.refreshLivePartial(); }
  JSONValue startDictation(const CaptureStartArguments& arguments, const std::string& mode) override;
  JSONValue stopDictation(const std::optional<std::string>& latestText) override {
    return state_.stopDictation(latestText);
  }
  JSONValue startMeeting(const CaptureStartArguments& arguments, const std::optional<std::string>& title) override;
  JSONValue stopMeeting() override { return state_.stopMeeting(); }
  JSONValue cancelCapture() override { return state_.cancelCapture(); }
  JSONValue copyText(const std::optional<std::string>& text, bool paste) override {
    return state_.copyText(text, paste);
  }
  JSONValue recoverLatest() override { return state_.recoverLatest(); }

  void setSelectedAsrModel(const std::optional<std::string>& modelId, const std::optional<std::string>& runtimeId,
                           const std::optional<std::string>& family) override;
  // Stores the text, its result and the "recoverable" tray state together; other fields, such as
  // the latest review, keep their values.
  void holdRecoveredText(const std::string& text, const JSONValue& result) override;

 private:
  // A reference, not a copy, so several adapters over one state would all see the same changes. It
  // also means an adapter cannot be reassigned to another state.
  AgentRuntimeState& state_;
};

}  // namespace stenor
