#pragma once
// ServiceLoop: one run of `stenor serve`, the long-running agent. start()
// makes sure that only this agent serves the contract socket and opens it;
// run() turns the main loop until `--once` is satisfied or stop() is asked
// for; shutdown() undoes start() in order. serve() (serve.h) is the command.
//
//   created --start()--> serving --run() returns--> shutdown() --> stopped
//
// Start-up, in order: the socket folder (owner-only, path limit), the
// successor wait, the single-instance lock, the stale socket, captures that
// an earlier run left "recording" marked failed, the listening socket, the
// "contract-server-listening" status and the line on standard output, the
// status documents checked, the watch on the application in front (the
// last one that is not the product's own is where text goes when a
// product window is in front), the runtime binaries found, the user-interface
// parts (each may be switched off with VANTLE_STENOR_DISABLE_* = "1"). A
// failure before the socket listens throws and leaves nothing behind: no
// socket file, no lock held.
//
// What needs the X display (the activation watch, the Escape key, the hot
// key, the bar and the status item) starts once a display is reachable
// (AgentDisplay), looked for every second until then. When the display goes
// away those parts are dropped and the agent serves on and looks again; a
// dictation in progress still finishes and is stored. The bar's toolkit
// cannot outlive its display, so once it has run the agent ends a recording
// in progress, waits until the dictation is stored, shuts down in order and
// starts again (relaunchVantleAgent: a successor, or exit 75 for the service
// manager), and the new agent looks for the display.
//
// One pass of the loop: accept one pending connection, service the
// subscribed connections, let the publisher push what changed, then wait
// for the next descriptor, timer or posted job (0.02 s while a capture
// records or processes or with the user interface off, 0.25 s otherwise)
// and refresh the hot key every 0.5 s.
//
// Everything but stop() runs on the thread that owns the agent's state (the
// process's main thread); stop() may come from any thread, a signal
// handler's thread included.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/event_loop.h"
#include "dispatch/serial_queue.h"
#include "input/x11_activation_watch.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/capture_escape_controller.h"
#include "stenor/dictation/capture_length_guard.h"
#include "stenor/dictation/desktop_client_presence_service.h"
#include "stenor/dictation/escape_x11_key_source.h"
#include "stenor/dictation/hotkey_controller.h"
#include "stenor/dictation/hotkey_x11_source.h"
#include "stenor/foundation/command_line.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/runtimes/runtime_catalog.h"
#include "stenor/service/agent_connection_hub.h"
#include "stenor/service/agent_display.h"
#include "stenor/service/agent_socket.h"
#include "stenor/service/contract_connections.h"
#include "stenor/dictation/background_jobs.h"
#include "stenor/service/agent_event_publisher.h"
#include "stenor/service/agent_runtime_contract.h"
#include "stenor/service/contract_dispatcher.h"
#include "stenor/service/hotkey_service_glue.h"
#include "stenor/service/service_command_handler.h"
#include "stenor/shell/agent_shell_ui.h"

namespace stenor {

// Which parts of the user interface this run has; each switch counts only
// when its value is exactly "1".
struct ServiceSwitches {
  bool ui = true;
  bool tray = true;
  bool hotkey = true;
  bool menuBar = true;

  static ServiceSwitches fromEnvironment(const Environment& environment);
};

class ServiceLoop {
 public:
  struct Options {
    dispatch::Clock* clock = &dispatch::systemClock();
    ContractConnectionLimits connectionLimits{};
    // The installed desktop application the agent runs from, if it does.
    std::function<std::optional<std::filesystem::path>()> installedApp;
  };

  explicit ServiceLoop(ServeArguments arguments, Options options);
  ~ServiceLoop();  // shuts down if still serving
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // Throws SpikeError (agentAlreadyRunning when another agent holds the
  // lock) or the store's or file system's error.
  void start();
  void run();
  // Ends run() after the current pass. Any thread.
  void stop();
  void shutdown();

  dispatch::MainQueue& mainQueue() { return mainQueue_; }
  // The one loop of the agent's state: a toolkit (the bar's, the menu's)
  // joins it with watches, timers or a LoopSource.
  dispatch::EventLoop& eventLoop() { return loop_; }
  const ServiceSwitches& switches() const { return switches_; }
  // The agent's live state; null before start().
  const std::shared_ptr<AgentRuntimeState>& runtime() const { return runtime_; }
  // The command words of the hot key, the menu, the bar and the length guard.
  const PerformCommand& performCommand() const { return performCommand_; }
  std::size_t handledConnections() const { return handled_; }

 private:
  // The single-instance lock, or an empty one when stop() came first.
  ServeLock takeServeLock(const fs::path& socket, double successorWait);
  void startRuntime();
  void startActivationWatch();
  void startHotkey();
  void startHotkeyKeys();
  void startContract();
  void startEscape();
  void startEscapeKeys();
  void startInterface();
  void lookForDisplay();
  void followDisplay();
  void displayLost();
  void detachDisplay();
  void guardToolkit(std::uint32_t ready);
  void pass();
  void acceptOne();
  ContractResponse handleSubscribed(const ContractRequest& request);
  ContractResponse handleRequest(const ContractRequest& request);
  void releaseClients(const std::set<std::string>& clientIds);
  void reportClientError(const foundation::Error& error);
  std::chrono::milliseconds waitForPass() const;

  ServeArguments arguments_;
  Options options_;
  Environment environment_;
  ServiceSwitches switches_;
  dispatch::MainQueue mainQueue_;
  dispatch::EventLoop loop_;

  ServeLock lock_;
  ContractListener listener_;
  std::optional<dispatch::EventLoop::WatchId> listenerWatch_;
  std::optional<dispatch::EventLoop::TimerId> acceptBackoff_;
  std::optional<RuntimeBinaries> runtimeBinaries_;
  std::optional<DesktopClientPresenceService> presence_;
  std::shared_ptr<AgentRuntimeState> runtime_;
  std::unique_ptr<input::ActivationWatch> activation_;  // none without a display
  std::optional<dispatch::EventLoop::WatchId> activationWatch_;
  PerformCommand performCommand_;
  std::unique_ptr<HotkeyServiceGlue> hotkeyGlue_;
  std::unique_ptr<X11HotkeyKeySource> hotkeyKeys_;
  std::unique_ptr<NativeHotkeyController> hotkey_;
  std::optional<dispatch::EventLoop::WatchId> hotkeyWatch_;
  std::vector<int> terminationRecords_;  // the hot-key health record's signal subscriptions
  dispatch::SteadyTime nextHotkeyRefresh_{};
  std::shared_ptr<X11EscapeKeySource> escapeKeys_;
  std::unique_ptr<CaptureEscapeController> escape_;
  std::optional<dispatch::EventLoop::WatchId> escapeWatch_;
  std::unique_ptr<CaptureLengthGuard> lengthGuard_;
  std::unique_ptr<AgentRuntimeContract> contractRuntime_;
  BackgroundJobs contractJobs_;  // the speed test's
  std::unique_ptr<ContractContext> contractContext_;
  std::unique_ptr<ContractDispatcher> dispatcher_;
  std::unique_ptr<AgentEventPublisher> publisher_;
  // The bar and the status item; absent with the user interface off or no display.
  std::unique_ptr<AgentShellUI> ui_;
  AgentConnectionHub& hub_ = AgentConnectionHub::shared();
  std::unique_ptr<ReadinessSources> readiness_;
  std::unique_ptr<ContractConnections> connections_;

  std::unique_ptr<AgentDisplay> display_;
  bool displayAttached_ = false;
  std::uint64_t lostConnectionsSeen_ = 0;  // input::lostConnections() when the parts opened
  dispatch::SteadyTime nextDisplayLook_{};
  bool relaunchPending_ = false;
  // The bar's toolkit connection, watched for its server hanging up.
  std::optional<dispatch::EventLoop::WatchId> toolkitWatch_;
  bool toolkitLost_ = false;  // the bar was stopped: its display went away

  std::size_t handled_ = 0;
  std::atomic<bool> stopRequested_ = false;
  bool serving_ = false;
};

}  // namespace stenor
