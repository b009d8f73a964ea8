/*
 * Turns an outcome's action into one request: perform() switches on the action's kind and either
 * calls the OutcomeActionSystem it was handed or, for useMicrophone, saves the preference itself
 * without involving the system. The default system forwards to the shared desktop activation,
 * spawns the volume control as a child process, or relaunches the agent. A failed spawn or save is
 * caught here and comes back as false.
 */
#include "stenor/dictation/outcome_action_perform.h"

#include "foundation/tool_table.h"
#include "posix/child_process.h"
#include "stenor/dictation/agent_relaunch.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/foundation/default_locations.h"

namespace stenor {
namespace {

class SystemOutcomeActions final : public OutcomeActionSystem {
 public:
  void openDesktop(std::optional<DesktopSurface> surface) override {
    DesktopAppActivation::shared().openDesktop(surface);
  }
  bool openMicrophoneSettings() override {
    try {
      // The child is reaped in the background once the window closes.
      posix::ChildProcess::spawn(foundation::toolPath("pavucontrol"), {"--tab=4"},
                                 {.input = posix::Stdio::null(), .output = posix::Stdio::null(),
                                  .error = posix::Stdio::null()});
      // Means the spawn did not throw, not that a window appeared; what the child does later is
      // not seen here.
      return true;
    } catch (const foundation::Error&) {
      return false;
    }
  }
  void relaunchAgent(const std::string& reason) override { relaunchVantleAgent(reason, processEnvironment()); }
};

}  // namespace

OutcomeActionSystem& systemOutcomeActions() {
  static SystemOutcomeActions actions;
  return actions;
}

bool perform(const OutcomeAction& action, const std::optional<std::filesystem::path>& statusDir,
             OutcomeActionSystem& system) {
  switch (action.kind()) {
    case OutcomeAction::Kind::allowAccessibility:
      system.openDesktop(DesktopSurface::setup);
      return true;
    case OutcomeAction::Kind::openMicrophoneSettings:
      return system.openMicrophoneSettings();
    case OutcomeAction::Kind::useMicrophone:
      try {
        microphone::saveAudioInputPreference(action.deviceId(), statusDir);
        return true;
      } catch (const std::exception&) {
        return false;  // the bar shows the action again; nothing else changed
      }
    case OutcomeAction::Kind::openVantle:
      system.openDesktop(std::nullopt);
      return true;
    case OutcomeAction::Kind::restartVantle:
      system.relaunchAgent("restarted from the bar to recover the microphone");
      return false;
  }
  // Each case above returns, so this is reached only when kind() holds a value outside them.
  return false;
}

}  // namespace stenor
