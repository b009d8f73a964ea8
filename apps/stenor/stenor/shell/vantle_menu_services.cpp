// The menu's services in the running agent.
#include "stenor/shell/vantle_menu.h"

#include "input/x11_pasteboard.h"
#include "stenor/dictation/desktop_app_activation.h"
#include "stenor/dictation/trigger_settings.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/update/vantle_updater.h"

namespace stenor {

// Binds the menu's actions to the agent's real services. The lambdas capture nothing and look up
// shared objects when called, so the result refers to no local of this function; the only state
// handed in is shutdown, which is moved into quit.
VantleMenuServices VantleMenuServices::agent(std::function<void()> shutdown) {
  VantleMenuServices services;
  services.resolveAudioInput = [](const std::optional<fs::path>& statusDir) {
    return microphone::resolveAudioInput(statusDir);
  };
  services.shortcutLabel = [](const std::optional<fs::path>& statusDir) -> std::optional<std::string> {
    const NativeTriggerSettingsLoad load = loadNativeTriggerSettings(statusDir);
    // The settings are read only for a configured load. Every other kind gives no label.
    if (load.kind != NativeTriggerSettingsLoad::Kind::configured) return std::nullopt;
    return load.settings->hotkey.label;
  };
  services.saveAudioInputPreference = [](const std::optional<std::string>& id, const std::optional<fs::path>& dir) {
    microphone::saveAudioInputPreference(id, dir);
  };
  services.applyMemoryPolicy = [](const DictationPreferences& preferences) {
    AureloModelRepository::shared().apply(preferences);
  };
  services.copyToClipboard = [](const std::string& text) {
    // With no pasteboard to be had, the copy is dropped silently.
    if (auto pasteboard = input::generalPasteboard()) pasteboard->setString(text);
  };
  services.openDesktop = [](bool settings) {
    // False passes no surface at all, so the desktop app is opened without asking for a particular
    // one.
    DesktopAppActivation::shared().openDesktop(settings ? std::optional(DesktopSurface::settings) : std::nullopt);
  };
  services.checkForUpdates = [] {
    // The controller may be null; the request then does nothing.
    if (auto* controller = VantleUpdater::shared().controller()) controller->checkForUpdates();
  };
  services.terminateDesktop = [] { terminateDesktopApplication(); };
  services.quit = std::move(shutdown);
  return services;
}

}  // namespace stenor
