#pragma once
// AgentShellUI: the agent's user interface inside `stenor serve`: the menu
// source, the floating bar (unless the tray is switched off) and the status
// item (unless the menu bar is switched off), with GLib's main context
// joined to the service's main loop. The service creates it after its
// runtime state and contract, calls beforeWait() before each wait of its
// loop and turn() once per pass, and destroys it before its own shutdown.
//
// Main thread only (the loop's). Everything passed in must outlive it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/event_loop.h"
#include "stenor/dictation/agent_runtime_state.h"

namespace stenor {

class NativeTrayController;

class AgentShellUI {
 public:
  struct Parts {
    std::shared_ptr<AgentRuntimeState> runtime;
    std::optional<std::filesystem::path> statusDir;
    std::optional<std::filesystem::path> storeDB;
    std::function<void(const std::string&)> performCommand;
    // Publishes a "settings" event naming the document that changed.
    std::function<void(const std::string& method)> publishSettings = [](const std::string&) {};
    // Asks the service loop for its orderly shutdown (the menu's Quit).
    std::function<void()> shutdown;
    dispatch::EventLoop* loop = nullptr;
    dispatch::MainQueue* mainQueue = nullptr;  // where device changes are reported
    bool tray = true;
    bool menuBar = true;
  };

  // Absent without a display: the agent then serves without a face.
  static std::unique_ptr<AgentShellUI> start(Parts parts);
  ~AgentShellUI();

  // The bar, when it runs; not owned by the caller.
  NativeTrayController* bar();
  void beforeWait();
  void turn();
  // Whether the key press at server time `time` went to one of the agent's
  // menus (MenuEscapeWatch); never, once abandoned.
  bool menuTookPress(std::uint32_t time) const;
  // For a display that went away: GTK would crash on the next reply it asks
  // of it, so the toolkit is never run again. Its hooks on the runtime and
  // the loop are taken off without a toolkit call, and what it made is left
  // behind when this object goes (the agent then starts again).
  void abandon();

  struct State;

 private:
  explicit AgentShellUI(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  bool abandoned_ = false;
};

}  // namespace stenor
