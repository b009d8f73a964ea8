/*
 * Assembles the agent's menu, floating bar and status item around one heap-held State and ties
 * their toolkit work to the service's loop. start() builds the parts in dependency order, since
 * later ones hold references or pointers to earlier ones, and the destructor takes them down the
 * other way. Callbacks reach the parts through the State's address. Once abandon() has run,
 * beforeWait(), turn() and menuTookPress() do nothing more with the State, and the destructor
 * leaves it unfreed.
 */
#include "stenor/shell/agent_shell_ui.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "appkit/glib_loop_bridge.h"
#include "appkit/toolkit.h"
#include "foundation/paths.h"
#include "input/x11_display_handle.h"
#include "stenor/bar/hud_panel_window.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/dictation/audio_input_monitor.h"
#include "stenor/dictation/desktop_app_activation.h"
#include "stenor/shell/agent_shell_runtime.h"
#include "stenor/shell/menu_escape_watch.h"
#include "stenor/shell/menu_gtk.h"
#include "stenor/shell/vantle_menu.h"
#include "stenor/shell/vantle_menu_bar.h"
#include "stenor/shell/vantle_menu_builder.h"
#include "stenor/update/vantle_updater.h"

// Last: Xlib's macros clash with the names above.
#include <gdk/gdkx.h>

namespace stenor {

namespace {

// The bar as the menu reaches it.
class TrayMenuHost final : public VantleHUDMenuHost {
 public:
  explicit TrayMenuHost(NativeTrayController& bar) : bar_(bar) {}
  HUDPlacementState placementState() const override { return bar_.placement(); }
  void setPlacement(HUDPlacementMode mode) override { bar_.setPlacement(mode); }
  void setVertical(bool vertical) override { bar_.setVertical(vertical); }
  void refreshFromRuntime() override { bar_.sync(); }

 private:
  NativeTrayController& bar_;
};

// Reads the updater on each call, so a menu built from the result shows the status at that moment.
UpdateMenuItem updateItem() {
  VantleUpdater& updater = VantleUpdater::shared();
  return UpdateMenuItem(updater.status(), updater.canCheckForUpdates());
}

// A status item lives on the session bus; without one (no address given and
// no user bus socket) it is left out rather than started to complain.
bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus. The error_code overload
  // makes a failed lookup count as no bus instead of throwing.
  return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// The bar's own window, which a menu opened without an event opens over.
GdkWindow* barWindow(NativeTrayController* bar) {
  // No bar, a bar window of another class and an xid of 0 all end in a null result.
  auto* window = bar != nullptr ? dynamic_cast<HUDPanelWindow*>(&bar->window()) : nullptr;
  const std::uint64_t xid = window != nullptr ? window->panel().xid() : 0;
  return xid != 0 ? gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid) : nullptr;
}

}  // namespace

// Members are destroyed in reverse order, so runtime and scheduler stand before the parts that
// hold references to them. The builder starts with a placeholder update item, which contextMenu
// overwrites before it populates a menu.
struct AgentShellUI::State {
  Parts parts;
  std::unique_ptr<appkit::GLibLoopBridge> bridge;
  std::unique_ptr<HUDScheduler> scheduler = HUDScheduler::mainLoop();
  std::unique_ptr<AgentShellRuntime> runtime;
  std::unique_ptr<VantleMenuSource> source;
  std::unique_ptr<NativeTrayController> bar;
  std::unique_ptr<TrayMenuHost> host;
  std::unique_ptr<VantleMenuBarController> menuBar;
  std::unique_ptr<AudioInputMonitor> audioMonitor;
  MenuEscapeWatch menuEscapes;
  gulong screensHandler = 0;
  VantleMenuBuilder builder{UpdateMenuItem(UpdateStatus{}, false)};
};

std::unique_ptr<AgentShellUI> AgentShellUI::start(Parts parts) {
  // Nothing has been built at this point, so a missing toolkit needs no cleanup.
  if (!appkit::ensureToolkit()) return nullptr;
  // The toolkit's handler would end the process with the display, and the
  // dictation in progress with it; the service decides what a loss means.
  if (Display* display = appkit::toolkitDisplay()) input::keepAfterLoss(display);
  auto state = std::make_unique<State>();
  // The lambdas below capture this object, not the local pointer. Moving the unique_ptr into the
  // result leaves the State where it is, so their references stay valid after start() returns.
  State& s = *state;
  s.parts = std::move(parts);
  s.bridge = std::make_unique<appkit::GLibLoopBridge>(*s.parts.loop);
  s.runtime = std::make_unique<AgentShellRuntime>(s.parts.runtime);
  s.source = std::make_unique<VantleMenuSource>(*s.runtime, s.parts.statusDir, s.parts.storeDB, s.parts.performCommand,
                                                VantleMenuServices::agent(s.parts.shutdown));
  s.source->onPreferencesChanged = s.parts.publishSettings;
  // The bar does not exist yet when this is written; s.bar is read only when a menu opens, so the
  // copy handed to the environment finds the finished bar.
  auto contextMenu = [&s] {
    s.builder.updateItem = updateItem();
    popUpGtkMenu(
        buildGtkMenu(s.builder.populate(s.source->model()), [&s](const VantleMenuAction& a) { s.source->perform(a); }),
        barWindow(s.bar.get()));
  };
  if (s.parts.tray) {
    NativeTrayEnvironment environment = NativeTrayEnvironment::desktop(*s.scheduler);
    environment.showMenu = contextMenu;
    environment.showCleanupMenu = [&s](DictationPreferences::Cleanup cleanup) {
      popUpGtkMenu(buildGtkMenu(s.builder.cleanupMenu(cleanup).submenu,
                                [&s](const VantleMenuAction& a) { s.source->perform(a); }),
                   barWindow(s.bar.get()));
    };
    s.bar = std::make_unique<NativeTrayController>(*s.runtime, TrayPreset{}, s.parts.performCommand, std::move(environment));
    // The host keeps a reference to the bar, and the source a plain pointer to the host. Both have
    // to be undone in the opposite order, as the destructor does.
    s.host = std::make_unique<TrayMenuHost>(*s.bar);
    s.source->hud = s.host.get();
    // A microphone coming or going changes the idle bar's warning; new or
    // rearranged screens move the bar.
    if (s.parts.mainQueue != nullptr)
      s.audioMonitor = std::make_unique<AudioInputMonitor>([&s] { if (s.bar) s.bar->sync(); }, *s.parts.mainQueue);
    // The handler gets a bare pointer to the State, so its id is kept to disconnect it before the
    // State is freed. An id of 0 means no handler was connected.
    s.screensHandler = g_signal_connect(gdk_screen_get_default(), "monitors-changed",
                                        G_CALLBACK(+[](GdkScreen*, gpointer data) {
                                          auto* state = static_cast<State*>(data);
                                          if (state->bar) state->bar->layout(true);
                                        }),
                                        &s);
  }
  if (s.parts.menuBar && sessionBusReachable()) {
    VantleMenuBarEnvironment environment;
    environment.scheduler = s.scheduler.get();
    environment.reduceMotion = appkit::reduceMotion;
    environment.darkPanel = appkit::prefersDarkAppearance;
    environment.iconFolder = foundation::paths::privateTemporaryDirectory() / "status-icons";
    environment.updateItem = updateItem;
    // A shown status item clears the reopen surface and a hidden one sets it to settings. Without
    // a status item this callback is not installed, and the surface stays as it was.
    environment.onVisibility = [](bool shown) {
      DesktopAppActivation::shared().reopenSurface = shown ? std::nullopt : std::optional(DesktopSurface::settings);
    };
    s.menuBar = std::make_unique<VantleMenuBarController>(*s.source, std::move(environment));
  }
  return std::unique_ptr<AgentShellUI>(new AgentShellUI(std::move(state)));
}

AgentShellUI::AgentShellUI(std::unique_ptr<State> state) : state_(std::move(state)) {}

AgentShellUI::~AgentShellUI() {
  if (abandoned_) {
    (void)state_.release();  // freeing it would call the toolkit
    return;
  }
  // The toolkit still holds the State's address here, so the handler goes while the State is
  // whole.
  if (state_->screensHandler != 0) g_signal_handler_disconnect(gdk_screen_get_default(), state_->screensHandler);
  // The monitor's callback syncs the bar, so it is removed before the bar.
  state_->audioMonitor.reset();
  // The status item and the bar go before the runtime adapter they read.
  state_->menuBar.reset();
  // The source outlives the host, so its pointer is cleared before the host is freed.
  state_->source->hud = nullptr;
  state_->host.reset();
  state_->bar.reset();
}

// Null when the tray was switched off.
NativeTrayController* AgentShellUI::bar() { return state_->bar.get(); }

void AgentShellUI::beforeWait() {
  if (!abandoned_) state_->bridge->beforeWait();
}

void AgentShellUI::turn() {
  if (!abandoned_ && state_->menuBar) state_->menuBar->refresh(false);
}

bool AgentShellUI::menuTookPress(std::uint32_t time) const {
  return !abandoned_ && state_->menuEscapes.tookPress(time);
}

// Safe to repeat. The flag is set first because beforeWait() would otherwise use the bridge that
// is reset below.
void AgentShellUI::abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  state_->audioMonitor.reset();
  // Puts back the callbacks that were there before the bar. A later AgentShellRuntime on the same
  // state copies whatever it finds, and would otherwise chain to this abandoned bar.
  state_->runtime->setOnStateChange(nullptr);
  state_->runtime->setOnReceipt(nullptr);
  state_->bridge.reset();  // GLib's sources are no longer polled, so none of them runs
}

}  // namespace stenor
