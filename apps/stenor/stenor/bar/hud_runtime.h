#pragma once
// HUDRuntime: what the dictation bar reads of the agent's live dictation
// state and the few values it writes back. The bar never receives the state
// pushed piece by piece: the runtime only says that something changed
// (onStateChange, onReceipt) and the bar pulls what it needs. The agent's
// runtime state implements this; tests drive the bar from a scripted one.
//
// Main thread only, like the runtime state itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/time_stamp.h"
#include "stenor/dictation/dictation_outcome.h"
#include "stenor/foundation/dictation_preferences.h"

namespace stenor {

class HUDRuntime {
 public:
  virtual ~HUDRuntime() = default;

  // "idle", "recording", "processing", or another word (not busy).
  virtual std::string captureState() const = 0;
  // "transcribing", "cleaning", "inserting" or another word.
  virtual std::string pipelineStage() const = 0;
  virtual std::optional<DictationReceipt> receipt() const = 0;
  virtual std::optional<foundation::SystemTime> startedAt() const = 0;
  // The cleanup choice the running live dictation started with.
  virtual std::optional<DictationPreferences::Cleanup> activeDictationCleanup() const = 0;
  // The length-limit notice while recording.
  virtual std::optional<std::string> captureWarning() const = 0;
  // The last busy hot-key press's message while processing and before its
  // `until`; absent otherwise.
  virtual std::optional<std::string> busyNotice(foundation::SystemTime now) const = 0;
  virtual std::optional<foundation::SystemTime> busyPressUntil() const = 0;
  virtual std::optional<std::filesystem::path> statusDirectory() const = 0;
  // The running capture's level bands; the silent bands when none runs.
  virtual std::vector<float> volumeBands() const = 0;
  // Takes the live partial text into the latest text while recording.
  virtual void refreshLivePartial() = 0;
  // The live partial transcript of the running capture, pieces joined.
  virtual std::string livePartialText() const = 0;

  virtual bool wantsLivePartials() const = 0;
  virtual void setWantsLivePartials(bool wants) = 0;
  // "bottom-pill", "notch" or "free"; published by the service loop.
  virtual void setHUDPlacement(const std::string& placement) = 0;
  virtual void setHUDVertical(bool vertical) = 0;
  virtual void setNotchAvailable(bool available) = 0;

  virtual void setOnStateChange(std::function<void()> callback) = 0;
  virtual void setOnReceipt(std::function<void()> callback) = 0;
};

}  // namespace stenor
