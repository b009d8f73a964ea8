#include "stenor/shell/handlers.h"

#include "stenor/foundation/spike_error.h"
#include "stenor/service/serve.h"
#include "stenor/shell/login_item.h"

namespace stenor {

namespace {

[[noreturn]] void notAvailable(const std::string& command) {
  throw SpikeError::socketFailed(command + " is not available in this build");
}

}  // namespace

void showTrayPreview(const TrayPreviewArguments&) { notAvailable("tray-preview"); }

void serve(const ServeArguments& arguments) { serveAgent(arguments, {.installedApp = installedVantleApp}); }

}  // namespace stenor
