#pragma once
// performCommand: the one way the agent's own controls start, stop or
// cancel a capture. The hot key, the status menu, the dictation bar and the
// recording-length guard name a command word; the handler works out which
// speech and cleanup commands the current runtime selection asks for (read
// afresh on every call from the status directory and the environment) and
// calls the matching operation of the runtime state:
//
//   "talk", "dictate", "refine", "notes"   start a dictation of that mode
//                                          ("dictate" is "talk"), or stop
//                                          whatever records
//   "meeting", "meet"                      start a meeting, or stop what records
//   "__stop"                               stop what records, else nothing
//   "__cancel"                             cancel the capture
//   "recover"                              recover the latest dictation (the
//                                          store's newest when the state
//                                          holds none, as after a restart)
//   any other word (compared exactly)      open the desktop application
//
// Never fails: what an operation reports lands in the runtime state. Main
// thread only, like the state it drives.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/desktop_app_activation.h"
#include "stenor/foundation/command_line.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/runtimes/runtime_catalog.h"

namespace stenor {

using PerformCommand = std::function<void(const std::string& word)>;

struct ServiceCommandContext {
  std::optional<std::filesystem::path> statusDir;
  std::optional<std::filesystem::path> storeDB;
  RuntimeBinaries runtimeBinaries;
  std::shared_ptr<AgentRuntimeState> runtime;
  // The process environment as it is now; processEnvironment() by default.
  std::function<Environment()> environment = processEnvironment;
  // Brings the desktop application forward; the shared activation by default.
  std::function<void(std::optional<DesktopSurface>)> openDesktop = [](std::optional<DesktopSurface> surface) {
    DesktopAppActivation::shared().openDesktop(surface);
  };
};

PerformCommand makePerformCommand(ServiceCommandContext context);

}  // namespace stenor
