#pragma once
// HotkeyServiceGlue: what the service makes of the native hot key. It
// decides what a press means (through the command handler), when to read
// the desktop application's trigger settings again, what the agent reports
// about its shortcut (status events, the runtime's hotkeyState and
// hotkeyError, the health document), and it answers the two contract
// methods of the hot key: "suspendHotkey" (a desktop window records a new
// shortcut and pauses this one) and "reportHotkeyCoverage" (the desktop
// application held the shortcut while no agent answered).
//
//   HotkeyServiceGlue glue({...});
//   NativeHotkeyController controller(keys, clock, glue.eventHandler(), glue.leakHandler(), glue.tapHandler());
//   glue.setController(&controller);
//   glue.refreshNativeHotkeyIfNeeded(true);      // at start-up, then every 0.5 s with false
//
// Without a controller (the hot key switched off, or no display) the
// refresh does nothing and "suspendHotkey" says this agent does not listen.
// Main thread only, like the controller and the runtime state; the
// controller must outlive its registration here (setController(nullptr)
// before it goes).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dispatch/clock.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/hotkey_controller.h"
#include "stenor/dictation/hotkey_health.h"
#include "stenor/service/contract_messages.h"
#include "stenor/service/service_command_handler.h"

namespace stenor {

class HotkeyServiceGlue {
 public:
  struct Context {
    std::optional<std::filesystem::path> statusDir;
    std::shared_ptr<AgentRuntimeState> runtime;
    PerformCommand performCommand;
    dispatch::Clock* clock = &dispatch::systemClock();
    HotkeyHealthMonitor* monitor = &HotkeyHealthMonitor::shared();
    std::function<std::optional<foundation::SystemTime>()> bootTime = [] { return systemBootTime(); };
    // Sets the dictation bar's selected mode; absent without a bar.
    std::function<void(const std::string& mode)> selectMode;
  };

  explicit HotkeyServiceGlue(Context context);

  void setController(NativeHotkeyController* controller) { controller_ = controller; }

  // The controller's three callbacks.
  NativeHotkeyController::OnEvent eventHandler();
  NativeHotkeyController::OnLeak leakHandler();
  NativeHotkeyController::OnTapDisabled tapHandler();
  void onEvent(const NativeTriggerSettings& settings, bool pressed, DictationHotkeySource source);
  void onLeak(const std::string& message);
  void onTapDisabled(DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters);

  // The runtime's hot-key health: the controller's document with the health
  // monitor's members added (the controller's win where both have a key).
  JSONValue health();

  void refreshNativeHotkeyIfNeeded(bool force);

  // The answer to a hot-key method that passes the protocol gate; none for
  // every other request (the dispatcher answers those, refusals included).
  std::optional<ContractResponse> respond(const ContractRequest& request);
  ContractResponse hotkeySuspensionResponse(const ContractRequest& request);
  ContractResponse hotkeyCoverageResponse(const ContractRequest& request);

  // A subscribed connection went away with these clients' pauses: resumes
  // them, and re-arms the shortcut when the last pause ended.
  void releaseClients(const std::set<std::string>& clientIds);

 private:
  void emit(const std::string& stage, const std::string& message) const;
  std::optional<std::string> label() const;
  void reportApplied(bool ok, const std::optional<NativeTriggerSettings>& settings, bool restored);
  void reportUnusableDocument(const NativeTriggerSettingsLoad& load,
                              const std::optional<std::filesystem::file_time_type>& stamp,
                              const std::optional<NativeTriggerSettings>& inForce);
  // Logs once, until a shortcut is set, that none is and where to write it:
  // a fresh agent would otherwise say nothing of it outside its status channel.
  void reportMissingShortcut(bool missing);
  void startMonitorOnce();

  Context context_;
  NativeHotkeyController* controller_ = nullptr;
  // When the trigger file's settings were last applied (its modification time).
  std::optional<std::filesystem::file_time_type> triggerStamp_;
  // The trigger file's modification time when its problem was last told:
  // the file is read every half second while it is unusable, told once.
  std::optional<std::optional<std::filesystem::file_time_type>> reportedProblemStamp_;
  bool monitorStarted_ = false;
  bool toldMissingShortcut_ = false;
};

}  // namespace stenor
