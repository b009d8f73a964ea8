// The controller's environment on the desktop.
#include "stenor/bar/native_tray_controller.h"

#include "appkit/desktop_watch.h"
#include "appkit/toolkit.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/bar/hud_panel_window.h"
#include "stenor/bar/hud_screens.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/dictation/trigger_settings.h"

namespace stenor {

// Builds the controller's environment from the real desktop, one callable per question the bar
// asks. Layout and drawing call these again each time, so a change of colours or of the motion
// setting takes effect at the next one. The scheduler is kept by pointer and must outlive the
// environment. A caller may replace single members of the result before handing it on.
NativeTrayEnvironment NativeTrayEnvironment::desktop(HUDScheduler& scheduler) {
  NativeTrayEnvironment environment;
  environment.scheduler = &scheduler;
  environment.screens = desktopScreens;
  environment.activeScreen = desktopActiveScreen;
  environment.watchDesktop = [](std::function<void()> changed) -> std::unique_ptr<HUDScheduler::Work> {
    // Wraps the watch as scheduler work, so the holder ends it the way it ends a timer, by letting
    // go of the handle.
    struct Watch final : HUDScheduler::Work {
      explicit Watch(std::function<void()> c) : watch(std::move(c)) {}
      appkit::DesktopWatch watch;
    };
    return std::make_unique<Watch>(std::move(changed));
  };
  environment.makeWindow = [](HUDWindowInput& input) -> std::unique_ptr<HUDWindow> {
    return std::make_unique<HUDPanelWindow>(input);
  };
  // The desktop asks no permission for the microphone: only a missing
  // input device blocks the bar.
  environment.blockingWarning = [](const std::optional<fs::path>& statusDir) -> std::optional<HUDWarning> {
    const auto resolution = microphone::resolveAudioInput(statusDir);
    if (resolution.unavailableReason) return HUDWarning{"No microphone available", std::nullopt};
    return std::nullopt;
  };
  environment.colorScheme = [] {
    return appkit::prefersDarkAppearance() ? HUDColorScheme::dark : HUDColorScheme::light;
  };
  environment.reduceMotion = appkit::reduceMotion;
  environment.assetFiles = [](const std::optional<fs::path>& statusDir) {
    return HUDAssetLibrary(*statusDir / "hud-assets").files();
  };
  environment.hotkeyHint = [](const std::optional<fs::path>& statusDir) -> std::optional<HUDHotkeyHint> {
    const NativeTriggerSettingsLoad load = loadNativeTriggerSettings(statusDir);
    // Only a configured load goes on to read the settings; any other kind gives no hint.
    if (load.kind != NativeTriggerSettingsLoad::Kind::configured) return std::nullopt;
    // The flag is true for "hold" alone.
    return HUDHotkeyHint{load.settings->hotkey.label, load.settings->captureMode == "hold"};
  };
  return environment;
}

}  // namespace stenor
