#include "stenor/shell/agent_main.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "stenor/foundation/command_line.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/shell/handlers.h"

namespace stenor {

namespace {

constexpr std::string_view kUsage =
    "stenor commands:\n"
    "\n"
    "  agent-status [--status-dir <path>]\n"
    "  save-text --text <text> [--history-dir <path>] [--status-dir <path>]\n"
    "  copy --text <text> [--history-dir <path>] [--status-dir <path>] [--paste] [--target-app "
    "<name-or-bundle-id>] [--target-pid <pid>]\n"
    "  paste --text <text> [--history-dir <path>] [--status-dir <path>] [--target-app "
    "<name-or-bundle-id>] [--target-pid <pid>]\n"
    "  transcribe --audio <path> --command <template> [--output <path>] [--history-dir <path>] "
    "[--status-dir <path>] [--copy] [--paste]\n"
    "  transcribe-endpoint --audio <path> --output <path> --provider-state <path> --provider-id "
    "<id> --model-id <id>\n"
    "  transcribe-llama --audio <path> --output <path> --model-dir <installed llama.cpp speech "
    "model>\n"
    "  dictate-once --command <template> [--asr-model-id <id>] [--asr-runtime-id <id>] "
    "[--asr-family <name>] [--cleanup-command <template>] [--rewrite-command <template>] [--mode "
    "<id>] [--custom-prompt <text>] --audio <path> [--transcript-output <path>] [--cleaned-output "
    "<path>] [--rewrite-output <path>] [--history-dir <path>] [--status-dir <path>] [--store-db "
    "<path>] [--copy] [--paste]\n"
    "  recover-last --store-db <path> [--status-dir <path>] [--copy] [--paste]\n"
    "  render-hud-states [--out <dir>] [--placement <pill|notch>]\n"
    "  render-status-icons [--out <dir>]\n"
    "  tray-preview [--state <ready|recording|processing|recoverable|blocked>] [--message <text>] "
    "[--duration <seconds>] [--status-dir <path>] [--dry-run]\n"
    "  serve --socket <path> [--status-dir <path>] [--store-db <path>] [--standard-paths] "
    "[--once]\n"
    "  launch-agent-plist [--label <id>] [--binary <path>] [--socket <path>] [--status-dir "
    "<path>] [--store-db <path>] [--stdout <path>] [--stderr <path>]\n"
    "  install-launch-agent [--label <id>] [--binary <path>] [--socket <path>] [--status-dir "
    "<path>] [--store-db <path>] [--stdout <path>] [--stderr <path>] [--output <path>]\n"
    "  uninstall-launch-agent [--plist <path>] [--label <id>] [--status-dir <path>] [--dry-run]\n"
    "  validate-launch-agent --plist <path> [--label <id>] [--socket <path>] [--store-db <path>] "
    "[--status-dir <path>]\n"
    "  login-item <status|register|unregister|open-settings>\n"
    "  update-status\n"
    "  remove-data [--dry-run]\n"
    "  uninstall [--remove-data] [--keep-app] [--dry-run]\n"
    "  package-manifest [--binary <path>] [--electron-app <path>] [--launch-agent-plist <path>] "
    "[--socket <path>] [--store-db <path>] [--status-dir <path>]";

void printPaths(const std::vector<fs::path>& files) {
  for (const auto& file : files) printLine(file.string());
}

// Prints a report and exits 1 without a further message when it is not ok:
// the report already says what went wrong.
template <typename Report>
int printReport(const Report& report) {
  printJSON(toJSON(report));
  return report.ok ? 0 : 1;
}

// The description that follows "stenor failed: ".
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();  // an Error's what() is its description()
  } catch (...) {
    return "unknown error";
  }
}

// The socket path when `error` says that another agent is running.
std::optional<std::string> alreadyRunningSocket(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SpikeError& e) {
    if (e.errorCase() == SpikeError::Case::agentAlreadyRunning) return e.text();
  } catch (...) {
    // Every other error is a failure; describe() words it.
  }
  return std::nullopt;
}

}  // namespace

int runCommand(const Command& command, const CommandHandlers& handlers) {
  using C = Command::Case;
  switch (command.which) {
    case C::agentStatus:
      handlers.printAgentStatus(command.arguments<AgentStatusArguments>());
      return 0;
    case C::saveText:
      handlers.saveText(command.arguments<TextArguments>());
      return 0;
    case C::copy:
      handlers.copyText(command.arguments<TextArguments>());
      return 0;
    case C::paste: {
      TextArguments arguments = command.arguments<TextArguments>();
      arguments.paste = true;
      handlers.copyText(arguments);
      return 0;
    }
    case C::transcribe:
      (void)handlers.transcribe(command.arguments<TranscribeArguments>());
      return 0;
    case C::transcribeEndpoint:
      handlers.transcribeEndpoint(command.arguments<EndpointTranscribeArguments>());
      return 0;
    case C::transcribeLlama:
      handlers.transcribeLlama(command.arguments<LlamaTranscribeArguments>());
      return 0;
    case C::dictateOnce:
      handlers.dictateOnce(command.arguments<DictateOnceArguments>());
      return 0;
    case C::recoverLast:
      handlers.recoverLast(command.arguments<RecoverArguments>());
      return 0;
    case C::trayPreview:
      handlers.showTrayPreview(command.arguments<TrayPreviewArguments>());
      return 0;
    case C::renderHUDStates: {
      const auto& arguments = command.arguments<RenderHUDStatesArguments>();
      // Exact and case-sensitive: any other word renders the pill set but is
      // still passed on unchanged.
      const auto fixtures = arguments.placement == "notch" ? HUDStateGallery::Fixtures::notch
                                                           : HUDStateGallery::Fixtures::pill;
      printPaths(handlers.renderHUDStates(fixtures, arguments.placement, arguments.output));
      return 0;
    }
    case C::renderStatusIcons:
      printPaths(
          handlers.renderStatusIcons(command.arguments<RenderStatusIconsArguments>().output));
      return 0;
    case C::serve:
      handlers.serve(command.arguments<ServeArguments>());
      return 0;
    case C::launchAgentPlist:
      printLine(handlers.launchAgentPlist(command.arguments<LaunchAgentArguments>()));
      return 0;
    case C::installLaunchAgent:
      handlers.installLaunchAgent(command.arguments<InstallLaunchAgentArguments>());
      return 0;
    case C::uninstallLaunchAgent:
      handlers.uninstallLaunchAgent(command.arguments<UninstallLaunchAgentArguments>());
      return 0;
    case C::validateLaunchAgent:
      handlers.validateLaunchAgent(command.arguments<ValidateLaunchAgentArguments>());
      return 0;
    case C::packageManifest:
      handlers.printPackageManifest(command.arguments<PackageManifestArguments>());
      return 0;
    case C::loginItem:
      return printReport(handlers.loginItem(command.arguments<LoginItemArguments>(),
                                            foundation::paths::homeDirectory()));
    case C::removeData:
      handlers.runRemoveDataCommand(command.arguments<RemoveDataArguments>().dryRun);
      return 0;
    case C::uninstall:
      return printReport(handlers.uninstall(command.arguments<UninstallArguments>(),
                                            foundation::paths::homeDirectory()));
    case C::updateStatus:
      printJSON(toJSON(handlers.currentUpdateConfiguration()));
      return 0;
    case C::help:
      printLine(kUsage);
      return 0;
  }
  return 0;
}

std::string_view usageText() { return kUsage; }

int reportFailure(const std::exception_ptr& error, std::FILE* err) {
  const std::optional<std::string> socket = alreadyRunningSocket(error);
  const std::string line = socket ? "stenor: already running for " + *socket + "\n"
                                  : "stenor failed: " + describe(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  // A second agent is not a failure.
  return socket ? 0 : 1;
}

int agentMain(int argc, char** argv, const CommandHandlers& handlers) {
  const std::vector<std::string> words(argv, argv + argc);
  // A malformed command line is reported like a handler failure: one line,
  // status 1, and no handler runs.
  try {
    const Command command = parseCommand(words, processEnvironment());
    return runCommand(command, handlers);
  } catch (...) {
    return reportFailure(std::current_exception(), stderr);
  }
}

}  // namespace stenor
