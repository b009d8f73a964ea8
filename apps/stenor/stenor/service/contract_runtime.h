#pragma once
// ContractRuntime: what the contract reads and asks of the agent's one live
// state (AgentRuntimeState) — the fields its documents and events report,
// the views of the running capture, and the capture operations its methods
// call. The names are the runtime state's own; the service hands the
// contract an adapter over that object, and tests a scripted one.
//
// Main thread only, like the state behind it. The capture views read the
// running capture under its own state lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stenor/foundation/json_value.h"

namespace stenor {

// What the contract sees of the capture of the running dictation (else of
// the running meeting).
struct LiveCaptureView {
  bool liveRunning = false;                   // its live recognition still runs
  std::int64_t capturedFrameCount = 0;        // 16 kHz frames written so far
  std::optional<std::string> activeInputId;   // the microphone it records
};

// The model and commands a start uses (the runtime state's start arguments).
struct CaptureStartArguments {
  std::optional<std::string> commandTemplate;
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  std::optional<std::string> asrArtifactPath;
  std::optional<std::string> cleanupCommandTemplate;  // dictations only
  std::optional<std::string> cleanupModelId;          // dictations only
  std::optional<std::filesystem::path> storeDB;
  std::optional<std::filesystem::path> statusDir;
};

class ContractRuntime {
 public:
  virtual ~ContractRuntime() = default;

  // Fields.
  virtual std::optional<std::string> sessionId() const = 0;
  virtual std::string sessionKind() const = 0;
  virtual std::string captureState() const = 0;
  virtual std::string trayState() const = 0;
  virtual std::optional<std::string> latestText() const = 0;
  virtual std::optional<JSONValue> latestReview() const = 0;
  virtual std::optional<JSONValue> latestResult() const = 0;
  virtual std::optional<std::string> lastError() const = 0;
  virtual std::optional<std::string> selectedAsrModelId() const = 0;
  virtual std::optional<std::string> selectedAsrRuntimeId() const = 0;
  virtual std::optional<std::string> selectedAsrFamily() const = 0;
  virtual std::string pipelineStage() const = 0;
  virtual std::optional<std::filesystem::path> statusDirectory() const = 0;
  virtual std::string hotkeyState() const = 0;
  virtual std::optional<std::string> hotkeyError() const = 0;
  // The hot-key health document; absent when no provider is installed.
  virtual std::optional<JSONValue> hotkeyHealth() const = 0;
  virtual std::optional<std::string> captureWarning() const = 0;
  virtual std::optional<std::chrono::system_clock::time_point> startedAt() const = 0;
  // The JSON of the last receipt and its number.
  virtual std::optional<JSONValue> receipt() const = 0;
  virtual std::optional<std::int64_t> receiptId() const = 0;
  virtual std::optional<std::string> hudPlacement() const = 0;
  virtual bool hudVertical() const = 0;
  virtual bool notchAvailable() const = 0;

  // Views of the running capture.
  virtual std::int64_t audioLevel() const = 0;
  virtual std::vector<float> volumeBands() const = 0;
  virtual std::optional<LiveCaptureView> liveCapture() const = 0;

  // Operations; each answers with its result value.
  virtual void refreshLivePartial() = 0;
  virtual JSONValue startDictation(const CaptureStartArguments& arguments, const std::string& mode) = 0;
  virtual JSONValue stopDictation(const std::optional<std::string>& latestText) = 0;
  virtual JSONValue startMeeting(const CaptureStartArguments& arguments, const std::optional<std::string>& title) = 0;
  virtual JSONValue stopMeeting() = 0;
  virtual JSONValue cancelCapture() = 0;
  virtual JSONValue copyText(const std::optional<std::string>& text, bool paste) = 0;
  virtual JSONValue recoverLatest() = 0;

  // Writes of the contract's own.
  virtual void setSelectedAsrModel(const std::optional<std::string>& modelId,
                                   const std::optional<std::string>& runtimeId,
                                   const std::optional<std::string>& family) = 0;
  // A dictation recovered from the store: its text, the result that says
  // so, and the bar's "recoverable".
  virtual void holdRecoveredText(const std::string& text, const JSONValue& result) = 0;
};

}  // namespace stenor
