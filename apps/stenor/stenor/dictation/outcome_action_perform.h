#pragma once
// Carrying out the one-click remedy of an outcome (OutcomeAction): the bar
// calls perform() when the user clicks the action.
//
//   perform(OutcomeAction::useMicrophone("usb-1", "USB Mic"), statusDir);  // next capture uses it
//
// What an action asks of the desktop comes through OutcomeActionSystem, so
// tests see the requests instead of opening windows or restarting the
// agent. Main thread only.

#include <filesystem>
#include <optional>
#include <string>

#include "stenor/dictation/desktop_app_activation.h"
#include "stenor/dictation/dictation_outcome.h"

namespace stenor {

class OutcomeActionSystem {
 public:
  virtual ~OutcomeActionSystem() = default;
  // Brings the desktop application forward, on `surface` when given.
  virtual void openDesktop(std::optional<DesktopSurface> surface) = 0;
  // Opens the system's settings of the microphones; false when it cannot.
  virtual bool openMicrophoneSettings() = 0;
  // Replaces the running agent with a new one; returns only where a test
  // stands in for it.
  virtual void relaunchAgent(const std::string& reason) = 0;
};

// The desktop of this session: the shared desktop activation, the sound
// server's volume control ("pavucontrol" of the tool table, on its input
// devices), and the agent's self-restart. Process-wide.
OutcomeActionSystem& systemOutcomeActions();

// True when the action was carried out. useMicrophone saves the device as
// the preferred microphone in `statusDir` (false when that fails, the error
// dropped); restartVantle does not return in the agent.
bool perform(const OutcomeAction& action, const std::optional<std::filesystem::path>& statusDir,
             OutcomeActionSystem& system = systemOutcomeActions());

}  // namespace stenor
