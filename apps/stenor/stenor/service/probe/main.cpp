// stenor_restart_probe: the stenor program, except that `serve` restarts
// itself once, as the bar's Restart action does, as soon as its socket
// listens, when the file named by VANTLE_RESTART_PROBE_ONCE exists (the file
// is removed first, so the agent that comes back serves on). The restart
// tests run it the way the written service unit runs the agent.
#include <cstdlib>
#include <filesystem>

#include "stenor/dictation/agent_relaunch.h"
#include "stenor/foundation/command_line.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/service/service_loop.h"
#include "stenor/shell/agent_main.h"

namespace {

bool takeRestartMarker() {
  const char* marker = std::getenv("VANTLE_RESTART_PROBE_ONCE");
  std::error_code error;
  return marker && std::filesystem::remove(marker, error);
}

void serveRestartingOnce(const stenor::ServeArguments& arguments) {
  stenor::ServiceLoop service(arguments, {});
  service.start();
  if (takeRestartMarker())
    service.mainQueue().async([] {
      stenor::relaunchVantleAgent("restarted from the bar to recover the microphone", stenor::processEnvironment());
    });
  service.run();
  service.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  try {
    stenor::CommandHandlers handlers;
    handlers.serve = serveRestartingOnce;
    return stenor::runCommand(stenor::parseCommand(words, stenor::processEnvironment()), handlers);
  } catch (...) {
    return stenor::reportFailure(std::current_exception(), stderr);
  }
}
