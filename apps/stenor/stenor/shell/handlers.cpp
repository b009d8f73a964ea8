/*
 * Hands the serve command on to serveAgent, together with installedVantleApp as its installedApp
 * option.
 */
#include "stenor/shell/handlers.h"

#include "stenor/foundation/spike_error.h"
#include "stenor/service/serve.h"
#include "stenor/shell/login_item.h"

namespace stenor {

void serve(const ServeArguments& arguments) { serveAgent(arguments, {.installedApp = installedVantleApp}); }

}  // namespace stenor
