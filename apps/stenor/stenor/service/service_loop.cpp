#include "stenor/service/service_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include "appkit/toolkit.h"
#include "dispatch/signal_hub.h"
#include "input/input_error.h"
#include "input/x11_display_handle.h"
#include "stenor/dictation/agent_relaunch.h"
#include "stenor/dictation/local_inference_process.h"
#include "stenor/foundation/agent_log.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/shell/app_icons.h"
#include "stenor/service/agent_event_publisher.h"
#include "stenor/service/contract_parameters.h"
#include "stenor/service/native_context_values.h"
#include "stenor/service/native_state_check.h"
#include "stenor/store/local_store.h"
#include "stenor/update/vantle_updater.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;

constexpr auto kActiveWait = 20ms;
constexpr const char* kOwnBundlePrefix = "io.quorb.vantle";
constexpr auto kHotkeyRefreshInterval = 500ms;
constexpr auto kIdleWait = 250ms;
// Out of descriptors: accepting waits this long instead of spinning on a
// listener that stays readable.
constexpr auto kAcceptBackoff = 100ms;
// How often an agent without a display looks for one.
constexpr auto kDisplayLookInterval = 1s;

// The hub's readiness sources as watches of the main loop.
class LoopWatch final : public ReadinessWatch {
 public:
  LoopWatch(dispatch::EventLoop& loop, int fd, std::uint32_t events, std::function<void()> handler)
      : loop_(loop), id_(loop.watch(fd, events, [handler = std::move(handler)](std::uint32_t) { handler(); })) {}
  ~LoopWatch() override { loop_.unwatch(id_); }

 private:
  dispatch::EventLoop& loop_;
  dispatch::EventLoop::WatchId id_;
};

class LoopReadinessSources final : public ReadinessSources {
 public:
  explicit LoopReadinessSources(dispatch::EventLoop& loop) : loop_(loop) {}
  std::unique_ptr<ReadinessWatch> watchReadable(int fd, std::function<void()> handler) override {
    return std::make_unique<LoopWatch>(loop_, fd, dispatch::EventLoop::kReadable, std::move(handler));
  }
  std::unique_ptr<ReadinessWatch> watchWritable(int fd, std::function<void()> handler) override {
    return std::make_unique<LoopWatch>(loop_, fd, dispatch::EventLoop::kWritable, std::move(handler));
  }

 private:
  dispatch::EventLoop& loop_;
};

bool switchedOff(const Environment& environment, const char* name) {
  const auto found = environment.find(name);
  return found != environment.end() && found->second == "1";
}

}  // namespace

ServiceSwitches ServiceSwitches::fromEnvironment(const Environment& environment) {
  return {
      .ui = !switchedOff(environment, "VANTLE_STENOR_DISABLE_UI"),
      .tray = !switchedOff(environment, "VANTLE_STENOR_DISABLE_TRAY"),
      .hotkey = !switchedOff(environment, "VANTLE_STENOR_DISABLE_HOTKEY"),
      .menuBar = !switchedOff(environment, "VANTLE_STENOR_DISABLE_MENU_BAR"),
  };
}

ServiceLoop::ServiceLoop(ServeArguments arguments, Options options)
    : arguments_(std::move(arguments)), options_(options), loop_(mainQueue_, *options_.clock) {}

ServiceLoop::~ServiceLoop() { shutdown(); }

void ServiceLoop::start() {
  environment_ = processEnvironment();
  // Read now, so that the identity describes this launch even after an
  // update has replaced the bundle it came from.
  launchedAgentIdentity();
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path& socket = arguments_.socket;
  prepareAgentSocketDirectory(socket);
  const double successorWait = takeSuccessorWaitSeconds();
  environment_.erase("VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS");
  // Held in locals until the socket listens: a failure on the way releases
  // what came before it.
  ServeLock lock = takeServeLock(socket, successorWait);
  if (lock.descriptor() < 0) return;  // stopped while another agent served
  removeStaleSocket(socket);
  if (arguments_.storeDB) LocalStore(*arguments_.storeDB).recoverInterruptedCaptures();
  // What the runtimes of a killed agent printed; the logs of runs still at
  // work (another agent's) stay.
  LocalInferenceProcess::removeAbandonedLogs();
  ContractListener listener = ContractListener::open(socket);
  emitStatus("contract-server-listening", "Contract socket server listening", arguments_.statusDir, newSessionId());
  try {
    printLine("contract server listening at " + socket.string());
  } catch (const foundation::Error&) {
    // Only a notice: an agent whose standard output is gone serves all the same.
  }
  lock_ = std::move(lock);
  listener_ = std::move(listener);

  switches_ = ServiceSwitches::fromEnvironment(environment_);
  startRuntime();
  if (switches_.ui) VantleUpdater::shared().start();
  startEscape();
  startHotkey();
  startContract();
  // What the X library says of a display that lets no one in is a line of
  // the agent's log like any other, wherever in the agent the display opens.
  input::setDisplayRefusalLog(
      [](std::string_view line) { writeAgentLogLine(line, std::chrono::system_clock::now()); });
  display_ = std::make_unique<AgentDisplay>(arguments_.statusDir);
  lookForDisplay();
  readiness_ = std::make_unique<LoopReadinessSources>(loop_);
  hub_.setSources(readiness_.get());
  hub_.onReadable = [this] { loop_.wake(); };
  connections_ = std::make_unique<ContractConnections>(
      loop_,
      ContractConnections::Handlers{
          .dispatch = [this](const ContractRequest& request) { return handleRequest(request); },
          .subscribeSnapshot =
              [this] {
                publisher_->resetBaseline();
                return stateEventValue(*contractRuntime_);
              },
          .adopt = [this](foundation::UniqueFd fd, const ContractResponse& initial) { hub_.adopt(std::move(fd), initial); },
          .onClientError = [this](const foundation::Error& error) { reportClientError(error); },
          .onHandled = [this] { ++handled_; },
      },
      options_.connectionLimits);
  // Readiness only ends the wait; the pass accepts.
  listenerWatch_ = loop_.watch(listener_.descriptor(), dispatch::EventLoop::kReadable, [](std::uint32_t) {});
  serving_ = true;
}

void ServiceLoop::startRuntime() {
  runtime_ = AgentRuntimeState::create({
      .postToMain = [this](std::function<void()> work) { mainQueue_.async(std::move(work)); },
      .clock = options_.clock,
  });
  runtime_->statusDirectory = arguments_.statusDir;
  checkNativeStateFiles(arguments_.statusDir);
  presence_.emplace(std::chrono::duration<double>(2.5));
  runtimeBinaries_ = RuntimeBinaries::discover(arguments_.storeDB, environment_);
  performCommand_ = makePerformCommand({
      .statusDir = arguments_.statusDir,
      .storeDB = arguments_.storeDB,
      .runtimeBinaries = *runtimeBinaries_,
      .runtime = runtime_,
  });
  if (switches_.ui) {
    // The previous listener (the bar's, once there is one) keeps its call.
    runtime_->onStateChange = [this, previous = runtime_->onStateChange] {
      if (previous) previous();
      loop_.wake();
    };
    VantleUpdater::shared().onChange = [this] { loop_.wake(); };
  }
}

void ServiceLoop::startActivationWatch() {
  try {
    activation_ = std::make_unique<input::ActivationWatch>(
        [this](const input::RunningApplication& app) {
          // The product's own windows, and windows that say nothing of
          // their application, are never where dictated text is meant to go.
          if (app.bundleIdentifier && !app.bundleIdentifier->starts_with(kOwnBundlePrefix))
            runtime_->lastExternalPID = app.pid;
        },
        std::nullopt);
  } catch (const input::InputError&) {
    return;  // no display: no application comes to the front
  }
  activationWatch_ = loop_.watch(activation_->connectionNumber(), dispatch::EventLoop::kReadable,
                                 [this](std::uint32_t) {
                                   activation_->dispatchEvents();
                                   guardToolkit(0);
                                 });
}

void ServiceLoop::startEscape() {
  lengthGuard_ = std::make_unique<CaptureLengthGuard>(arguments_.statusDir, performCommand_);
}

void ServiceLoop::startEscapeKeys() {
  if (!switches_.ui) return;
  escapeKeys_ = X11EscapeKeySource::open([this](std::function<void()> job) { mainQueue_.async(std::move(job)); });
  if (!escapeKeys_) return;  // no display: nothing to cancel with
  // An Escape that one of the agent's menus took closes the menu and nothing else.
  escape_ = std::make_unique<CaptureEscapeController>(
      [this] { runtime_->cancelCapture(); }, escapeKeys_,
      [this](std::uint32_t time) { return ui_ && ui_->menuTookPress(time); });
  escapeWatch_ = loop_.watch(escapeKeys_->connectionNumber(), dispatch::EventLoop::kReadable,
                             [this](std::uint32_t) {
                               escapeKeys_->dispatchEvents();
                               guardToolkit(0);
                             });
}

void ServiceLoop::startHotkey() {
  hotkeyGlue_ = std::make_unique<HotkeyServiceGlue>(HotkeyServiceGlue::Context{
      .statusDir = arguments_.statusDir,
      .runtime = runtime_,
      .performCommand = performCommand_,
      .clock = options_.clock,
  });
}

void ServiceLoop::startHotkeyKeys() {
  if (switches_.ui && switches_.hotkey)
    hotkeyKeys_ = X11HotkeyKeySource::open([this](std::function<void()> job) { mainQueue_.async(std::move(job)); });
  if (hotkeyKeys_) {
    // Without a display there is no shortcut to watch; the agent serves on.
    hotkey_ = std::make_unique<NativeHotkeyController>(*hotkeyKeys_, *options_.clock, hotkeyGlue_->eventHandler(),
                                                       hotkeyGlue_->leakHandler(), hotkeyGlue_->tapHandler());
    hotkeyGlue_->setController(hotkey_.get());
    hotkeyWatch_ = loop_.watch(hotkeyKeys_->connectionNumber(), dispatch::EventLoop::kReadable,
                               [this](std::uint32_t) {
                                 hotkeyKeys_->dispatchEvents();
                                 guardToolkit(0);
                               });
    runtime_->hotkeyHealth = [this] { return hotkeyGlue_->health(); };
    if (terminationRecords_.empty()) terminationRecords_ = recordTerminationForHotkeyHealth(arguments_.statusDir);
  }
  hotkeyGlue_->refreshNativeHotkeyIfNeeded(true);
  nextHotkeyRefresh_ = options_.clock->now();
}

void ServiceLoop::lookForDisplay() {
  nextDisplayLook_ = options_.clock->now() + kDisplayLookInterval;
  if (!display_->look()) {
    display_->reportUnavailable();
    return;
  }
  // Counted before the connections open: a loss while they do is seen by the next pass.
  lostConnectionsSeen_ = input::lostConnections();
  startActivationWatch();
  startEscapeKeys();
  startHotkeyKeys();
  if (switches_.ui) startInterface();
  if (Display* toolkit = ui_ ? appkit::toolkitDisplay() : nullptr)
    toolkitWatch_ = loop_.watch(input::connectionDescriptor(toolkit), dispatch::EventLoop::kReadable,
                                [this](std::uint32_t ready) { guardToolkit(ready); });
  displayAttached_ = true;
  display_->reportConnected();
}

// Called as soon as a loss can be known, before the loop runs anything else
// of this pass: the bar's next step would ask the lost server for a reply.
void ServiceLoop::guardToolkit(std::uint32_t ready) {
  const bool hungUp = (ready & (EPOLLHUP | EPOLLERR)) != 0;
  if (!ui_ || toolkitLost_ || !(hungUp || input::lostConnections() != lostConnectionsSeen_)) return;
  toolkitLost_ = true;
  if (contractContext_) contractContext_->trayController = nullptr;
  ui_->abandon();
}

void ServiceLoop::displayLost() {
  // GTK cannot move to another display, nor outlive this one.
  const bool toolkitGone = ui_ != nullptr;
  if (ui_) ui_->abandon();
  display_->reportLost(toolkitGone);
  detachDisplay();
  nextDisplayLook_ = options_.clock->now() + kDisplayLookInterval;
  if (!toolkitGone) return;
  relaunchPending_ = true;
  // No key can end a recording now: it ends here and is processed and stored.
  if (runtime_->captureState() == "recording") performCommand_("__stop");
}

void ServiceLoop::detachDisplay() {
  displayAttached_ = false;
  if (contractContext_) contractContext_->trayController = nullptr;
  if (toolkitWatch_) loop_.unwatch(*toolkitWatch_);
  toolkitWatch_.reset();
  ui_.reset();
  if (hotkeyWatch_) loop_.unwatch(*hotkeyWatch_);
  hotkeyWatch_.reset();
  if (hotkeyGlue_) hotkeyGlue_->setController(nullptr);
  hotkey_.reset();
  hotkeyKeys_.reset();
  if (activationWatch_) loop_.unwatch(*activationWatch_);
  activationWatch_.reset();
  activation_.reset();
  if (escapeWatch_) loop_.unwatch(*escapeWatch_);
  escapeWatch_.reset();
  escape_.reset();
  escapeKeys_.reset();
}

void ServiceLoop::followDisplay() {
  if (displayAttached_ && (toolkitLost_ || input::lostConnections() != lostConnectionsSeen_)) displayLost();
  if (relaunchPending_) {
    const std::string& capture = runtime_->captureState();
    if (capture == "recording" || capture == "processing" || runtime_->isProcessing()) return;
    // Everything is stored: end in order, then start again without the lost display.
    shutdown();
    relaunchVantleAgent("the X display went away", processEnvironment());
  }
  if (!displayAttached_ && options_.clock->now() >= nextDisplayLook_) lookForDisplay();
}

void ServiceLoop::startContract() {
  contractRuntime_ = std::make_unique<AgentRuntimeContract>(*runtime_);
  contractContext_ = std::make_unique<ContractContext>(ContractContext{
      .storeDB = arguments_.storeDB,
      .statusDir = arguments_.statusDir,
      .runtime = *contractRuntime_,
      .desktopPresence = *presence_,
      .runtimeBinaries = runtimeBinaries_,
      .services = {.postToMain = [this](std::function<void()> work) { mainQueue_.async(std::move(work)); },
                   .jobs = &contractJobs_,
                   .hub = &hub_,
                   .clock = options_.clock},
  });
  contractContext_->services.appIconPNG = AppIcons::png;
  contractContext_->services.installedApp = options_.installedApp;
  dispatcher_ = std::make_unique<ContractDispatcher>(*contractContext_);
  publisher_ = std::make_unique<AgentEventPublisher>(hub_);
}

void ServiceLoop::startInterface() {
  ui_ = AgentShellUI::start({
      .runtime = runtime_,
      .statusDir = arguments_.statusDir,
      .storeDB = arguments_.storeDB,
      .performCommand = performCommand_,
      .publishSettings = [this](const std::string& method) { hub_.publish("settings", JSONObject{{"method", method}}); },
      // The menu's Quit ends run(); serveAgent then shuts down in order.
      .shutdown = [this] { stop(); },
      .loop = &loop_,
      .mainQueue = &mainQueue_,
      .tray = switches_.tray,
      .menuBar = switches_.menuBar,
  });
  if (ui_) contractContext_->trayController = ui_->bar();
}

void ServiceLoop::run() {
  while (serving_ && !stopRequested_.load(std::memory_order_acquire)) {
    pass();
    if (arguments_.once && handled_ >= 1) break;
  }
}

ServeLock ServiceLoop::takeServeLock(const fs::path& socket, double successorWait) {
  const auto service = environment_.find("XPC_SERVICE_NAME");
  if (service == environment_.end() || service->second.empty())
    return acquireServeLock(socket, successorWait, *options_.clock);
  // Under the service manager an agent started by hand may hold the socket:
  // this one waits for it to end, since ending at once would be a failed
  // start to the manager, which would give up restarting it.
  return awaitServeLock(
      socket, [this] { return stopRequested_.load(std::memory_order_acquire); },
      [&](pid_t holder) {
        writeAgentLogLine("Another agent" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                              " serves " + socket.string() + "; this one takes over when it ends.",
                          options_.clock->wallNow());
      },
      *options_.clock);
}

void ServiceLoop::stop() {
  // Release pairs with run()'s acquire; the wake ends a wait in progress.
  stopRequested_.store(true, std::memory_order_release);
  loop_.wake();
}

void ServiceLoop::pass() {
  followDisplay();
  acceptOne();
  hub_.service([this](const ContractRequest& request) { return handleSubscribed(request); },
               [this](const std::set<std::string>& clientIds) { releaseClients(clientIds); });
  publisher_->tick(*contractRuntime_, options_.clock->wallNow());
  lengthGuard_->check(*runtime_, options_.clock->wallNow());
  if (escape_) {
    const std::string& capture = runtime_->captureState();
    escape_->update(capture == "recording" || capture == "processing");
  }
  const bool acceptPaused = connections_->full() || acceptBackoff_.has_value();
  loop_.modify(*listenerWatch_, acceptPaused ? 0 : dispatch::EventLoop::kReadable);
  if (ui_) {
    ui_->turn();
    ui_->beforeWait();
  }
  loop_.runOnce(waitForPass());
  if (options_.clock->now() >= nextHotkeyRefresh_) {
    hotkeyGlue_->refreshNativeHotkeyIfNeeded(false);
    nextHotkeyRefresh_ = options_.clock->now() + kHotkeyRefreshInterval;
  }
}

std::chrono::milliseconds ServiceLoop::waitForPass() const {
  const std::string& capture = runtime_->captureState();
  const bool active = capture == "recording" || capture == "processing";
  return switches_.ui && !active ? kIdleWait : kActiveWait;
}

void ServiceLoop::acceptOne() {
  if (connections_->full() || acceptBackoff_) return;
  const int fd = ::accept4(listener_.descriptor(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    connections_->handleSocketClient(foundation::UniqueFd(fd));
    return;
  }
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
    acceptBackoff_ = loop_.addTimer(kAcceptBackoff, [this] { acceptBackoff_.reset(); });
}

ContractResponse ServiceLoop::handleRequest(const ContractRequest& request) {
  if (auto answer = hotkeyGlue_->respond(request)) return *answer;
  ContractResponse response = dispatcher_->response(request);
  if (response.ok && settingsChangingMethods().contains(request.method))
    hub_.publish("settings", JSONObject{{"method", request.method}});
  return response;
}

ContractResponse ServiceLoop::handleSubscribed(const ContractRequest& request) {
  ContractResponse response = handleRequest(request);
  // A client that reports its window on a subscribed connection is present
  // for as long as that connection lasts.
  if (response.ok && request.method == "setDesktopClientState")
    if (const auto clientId = stringParam(request.params, "clientId"); clientId && presence_->clients().contains(*clientId))
      presence_->bindConnection(*clientId);
  return response;
}

void ServiceLoop::releaseClients(const std::set<std::string>& clientIds) {
  for (const auto& clientId : clientIds) presence_->remove(clientId);
  hotkeyGlue_->releaseClients(clientIds);
}

void ServiceLoop::reportClientError(const foundation::Error& error) {
  try {
    emitStatus("socket-client-error",
               "Contract socket client failed without stopping the agent: " + error.description(),
               arguments_.statusDir, newSessionId());
  } catch (const foundation::Error&) {
    // The status channel failing too changes nothing for the next client.
  }
}

void ServiceLoop::shutdown() {
  if (!serving_) return;
  serving_ = false;
  if (contractContext_) contractContext_->trayController = nullptr;
  ui_.reset();
  lengthGuard_.reset();
  if (listenerWatch_) loop_.unwatch(*listenerWatch_);
  listenerWatch_.reset();
  if (acceptBackoff_) loop_.cancelTimer(*acceptBackoff_);
  acceptBackoff_.reset();
  hub_.closeAll();
  hub_.setSources(nullptr);
  hub_.onReadable = nullptr;
  connections_->closeAll();
  for (int id : terminationRecords_) dispatch::SignalHub::shared().unsubscribe(id);
  terminationRecords_.clear();
  detachDisplay();
  // The state goes last of what holds it: its destruction cancels a
  // dictation still being processed and waits for its speech command.
  publisher_.reset();
  dispatcher_.reset();
  contractContext_.reset();
  contractRuntime_.reset();
  hotkeyGlue_.reset();
  performCommand_ = nullptr;
  runtime_.reset();
  if (switches_.ui) VantleUpdater::shared().onChange = [] {};
  ResidentLlamaServer::shared().stop();
  ResidentLlamaServer::speech().stop();
  presence_.reset();
  listener_.close();
  lock_.release();
}

}  // namespace stenor
