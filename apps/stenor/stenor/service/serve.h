#pragma once
// serveAgent: the body of `stenor serve`. Starts the service (service_loop.h),
// turns its loop and shuts it down in order. With --once it returns after
// the first connection; otherwise it runs until SIGTERM or SIGINT, which
// shut the service down (resident servers stopped, connections closed,
// socket removed, lock released) before the signal ends the process the
// way its sender meant. Call on the main thread, once per process.
// Throws what ServiceLoop::start() throws.

#include <filesystem>
#include <functional>
#include <optional>

#include "stenor/foundation/command_line.h"

namespace stenor {

struct ServeEnvironment {
  // The installed desktop application the agent runs from, if it does; it
  // decides whether the agent keeps a log of its own.
  std::function<std::optional<std::filesystem::path>()> installedApp;
};

void serveAgent(const ServeArguments& arguments, const ServeEnvironment& environment = {});

}  // namespace stenor
