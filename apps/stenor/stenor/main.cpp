// The agent program: everything happens in agentMain; main hands it the
// service, which sits above the shell, and only ends the process with the
// status it picks, which also flushes standard output.
#include "stenor/service/serve.h"
#include "stenor/shell/agent_main.h"
#include "stenor/shell/login_item.h"

int main(int argc, char** argv) {
  stenor::CommandHandlers handlers;
  handlers.serve = [](const stenor::ServeArguments& arguments) {
    stenor::serveAgent(arguments, {.installedApp = stenor::installedVantleApp});
  };
  return stenor::agentMain(argc, argv, handlers);
}
