#pragma once
// The agent's menu: VantleMenuModel, a snapshot of everything the menu
// shows; VantleMenuAction, what the user can pick; VantleHUDMenuHost, how
// the menu reaches the floating bar; and VantleMenuSource, which takes the
// snapshot from the runtime state and the stored preferences and carries
// the picks out. The same menu is the status item's and the bar's context
// menu; VantleMenuBuilder (vantle_menu_builder.h) lays it out.
//
// Main thread only. A pick never shows an alert: its failure text goes to
// the runtime's lastError, and from there to the status line, the error
// icon and the bar.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/time_stamp.h"
#include "stenor/bar/hud_placement.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/foundation/dictation_preferences.h"

namespace stenor {

namespace fs = std::filesystem;

struct VantleMenuModel {
  enum class Indicator { idle, recording, processing, error };
  enum class CaptureAction { start, finish, cancel };
  struct Microphone {
    std::optional<std::string> id;  // absent: the system default input
    std::string title;
    bool checked = false;
    bool enabled = true;
    friend bool operator==(const Microphone&, const Microphone&) = default;
  };
  struct Recent {
    std::string id;
    std::string text;  // the trimmed summary
    friend bool operator==(const Recent&, const Recent&) = default;
  };
  struct Placement {
    HUDPlacementMode mode = HUDPlacementMode::bottomPill;
    std::vector<HUDPlacementMode> modes;
    bool vertical = false;
    friend bool operator==(const Placement&, const Placement&) = default;
  };

  Indicator indicator = Indicator::idle;
  std::string status;
  std::optional<std::string> shortcut;
  CaptureAction capture = CaptureAction::start;
  std::vector<Microphone> microphones;
  bool microphoneChangeAllowed = true;
  DictationPreferences::Cleanup cleanup = DictationPreferences::Cleanup::autoMode;
  std::vector<Recent> recent;
  bool canPasteLast = false;
  std::optional<Placement> placement;  // absent without a floating bar

  friend bool operator==(const VantleMenuModel&, const VantleMenuModel&) = default;

  // (choice, title): Automatic, Off, Light, Balanced, Smart.
  static const std::vector<std::pair<DictationPreferences::Cleanup, std::string>>& cleanupChoices();
};

std::string_view indicatorText(VantleMenuModel::Indicator indicator);

class VantleMenuAction {
 public:
  enum class Kind { capture, selectMicrophone, setCleanup, copyRecent, setPlacement, setVertical, pasteLast,
                    openVantle, openSettings, checkForUpdates, quit };

  static VantleMenuAction capture(VantleMenuModel::CaptureAction a) { VantleMenuAction x(Kind::capture); x.capture_ = a; return x; }
  static VantleMenuAction selectMicrophone(std::optional<std::string> id) { VantleMenuAction x(Kind::selectMicrophone); x.text_ = std::move(id); return x; }
  static VantleMenuAction setCleanup(DictationPreferences::Cleanup c) { VantleMenuAction x(Kind::setCleanup); x.cleanup_ = c; return x; }
  static VantleMenuAction copyRecent(std::string text) { VantleMenuAction x(Kind::copyRecent); x.text_ = std::move(text); return x; }
  static VantleMenuAction setPlacement(HUDPlacementMode m) { VantleMenuAction x(Kind::setPlacement); x.mode_ = m; return x; }
  static VantleMenuAction setVertical(bool v) { VantleMenuAction x(Kind::setVertical); x.flag_ = v; return x; }
  static VantleMenuAction pasteLast() { return VantleMenuAction(Kind::pasteLast); }
  static VantleMenuAction openVantle() { return VantleMenuAction(Kind::openVantle); }
  static VantleMenuAction openSettings() { return VantleMenuAction(Kind::openSettings); }
  static VantleMenuAction checkForUpdates() { return VantleMenuAction(Kind::checkForUpdates); }
  static VantleMenuAction quit() { return VantleMenuAction(Kind::quit); }

  Kind kind() const { return kind_; }
  VantleMenuModel::CaptureAction captureAction() const { return capture_; }
  // The device id of selectMicrophone, the text of copyRecent.
  const std::optional<std::string>& text() const { return text_; }
  DictationPreferences::Cleanup cleanup() const { return cleanup_; }
  HUDPlacementMode mode() const { return mode_; }
  bool flag() const { return flag_; }

  friend bool operator==(const VantleMenuAction&, const VantleMenuAction&) = default;

 private:
  explicit VantleMenuAction(Kind kind) : kind_(kind) {}
  Kind kind_;
  VantleMenuModel::CaptureAction capture_ = VantleMenuModel::CaptureAction::start;
  std::optional<std::string> text_;
  DictationPreferences::Cleanup cleanup_ = DictationPreferences::Cleanup::autoMode;
  HUDPlacementMode mode_ = HUDPlacementMode::bottomPill;
  bool flag_ = false;
};

// How the menu reaches the floating bar (the bar controller adopts it).
class VantleHUDMenuHost {
 public:
  virtual ~VantleHUDMenuHost() = default;
  virtual HUDPlacementState placementState() const = 0;
  virtual void setPlacement(HUDPlacementMode mode) = 0;
  virtual void setVertical(bool vertical) = 0;
  virtual void refreshFromRuntime() = 0;
};

// What the menu reads of the dictation state and the little it writes.
class VantleMenuRuntime {
 public:
  virtual ~VantleMenuRuntime() = default;
  virtual std::string captureState() const = 0;
  virtual std::string pipelineStage() const = 0;
  virtual std::optional<foundation::SystemTime> startedAt() const = 0;
  virtual std::optional<std::string> captureWarning() const = 0;
  virtual std::optional<std::string> lastError() const = 0;
  // Posts a state change when the value differs or there was none.
  virtual void setLastError(std::optional<std::string> error) = 0;
  virtual std::string hotkeyState() const = 0;
  virtual std::optional<std::string> hotkeyError() const = 0;
  virtual std::optional<std::string> latestText() const = 0;
  // Makes the text the latest and pastes it into the last application.
  virtual void pasteText(const std::string& text) = 0;
};

// Everything the source does outside the runtime, so tests can watch it.
struct VantleMenuServices {
  std::function<foundation::SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<AudioInputResolution(const std::optional<fs::path>&)> resolveAudioInput;
  // The label of the configured dictation shortcut, if one is configured.
  std::function<std::optional<std::string>(const std::optional<fs::path>&)> shortcutLabel;
  std::function<void(const std::optional<std::string>&, const std::optional<fs::path>&)> saveAudioInputPreference;
  std::function<void(const DictationPreferences&)> applyMemoryPolicy = [](const DictationPreferences&) {};
  std::function<void(const std::string&)> copyToClipboard = [](const std::string&) {};
  // Opens the desktop application (on its settings when true).
  std::function<void(bool settings)> openDesktop = [](bool) {};
  // The updater's own window, when the updater can check now.
  std::function<void()> checkForUpdates = [] {};
  // Ends the desktop application's running processes (every process of its
  // installed bundle but ours), before the agent quits.
  std::function<void()> terminateDesktop = [] {};
  // Ends the agent through its loop's orderly shutdown.
  std::function<void()> quit = [] {};

  // The agent's own: audio devices, trigger settings, the clipboard, the
  // desktop application, the updater; quit ends the given loop.
  static VantleMenuServices agent(std::function<void()> shutdown);
};

class VantleMenuSource {
 public:
  // `runtime` must outlive the source.
  VantleMenuSource(VantleMenuRuntime& runtime, std::optional<fs::path> statusDir, std::optional<fs::path> storeDB,
                   std::function<void(const std::string&)> performCommand, VantleMenuServices services);

  // The menu's snapshot; `audio` is an input resolution already made, else
  // the source makes one.
  VantleMenuModel model(const std::optional<AudioInputResolution>& audio = std::nullopt) const;
  // A look at the audio devices, as model() makes one.
  AudioInputResolution resolveAudio() const;
  void perform(const VantleMenuAction& action);

  // At most `limit` recent active dictations of the store, newest first; none
  // without a store file (the store is never created here).
  static std::vector<VantleMenuModel::Recent> recentDictations(const std::optional<fs::path>& storeDB,
                                                               std::int64_t limit);

  VantleHUDMenuHost* hud = nullptr;  // the floating bar, when there is one; not owned
  // Run every 20 ms while a menu is open: keeps the contract socket served.
  std::function<void()> whileMenuOpen = [] {};
  std::function<void(const std::string&)> onPreferencesChanged = [](const std::string&) {};

  VantleMenuRuntime& runtime() { return runtime_; }
  const std::optional<fs::path>& statusDir() const { return statusDir_; }

 private:
  void quitVantle();

  VantleMenuRuntime& runtime_;
  std::optional<fs::path> statusDir_;
  std::optional<fs::path> storeDB_;
  std::function<void(const std::string&)> performCommand_;
  VantleMenuServices services_;
};

}  // namespace stenor
