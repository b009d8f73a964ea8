#pragma once
// The top level of the `stenor` program: parse the command line into one
// Command, run that command's handler on the main thread, print what the
// command prints, and pick the exit status.
//
//   success, and a second agent started while one runs   0
//   a handler failure, a login-item or uninstall report
//   whose `ok` is false, a malformed command line          1
//
// Failures are one line on standard error: "stenor failed: " and the error's
// description, or "stenor: already running for " and the socket path.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stenor/foundation/command_line.h"
#include "stenor/shell/handlers.h"

namespace stenor {

// The subtype of the application-defined event that wakes the service loop
// while it waits for events; poster and receiver share this one value.
inline constexpr std::int16_t socketWakeSubtype = 30305;

// The text `stenor help` prints, without its final newline.
std::string_view usageText();

// The handlers the top level calls. Each but serve is its function of
// handlers.h unless a test puts its own in its place.
struct CommandHandlers {
  using Files = std::vector<std::filesystem::path>;
  std::function<void(const AgentStatusArguments&)> printAgentStatus = stenor::printAgentStatus;
  std::function<void(const TextArguments&)> saveText = stenor::saveText;
  std::function<void(const TextArguments&)> copyText = stenor::copyText;
  std::function<std::string(const TranscribeArguments&)> transcribe = stenor::transcribe;
  std::function<void(const EndpointTranscribeArguments&)> transcribeEndpoint =
      [](const EndpointTranscribeArguments& arguments) { stenor::transcribeEndpoint(arguments); };
  std::function<void(const LlamaTranscribeArguments&)> transcribeLlama = stenor::transcribeLlama;
  std::function<void(const DictateOnceArguments&)> dictateOnce = [](const DictateOnceArguments& arguments) {
    stenor::dictateOnce(arguments);
  };
  std::function<void(const RecoverArguments&)> recoverLast = stenor::recoverLast;
  std::function<void(const TrayPreviewArguments&)> showTrayPreview = stenor::showTrayPreview;
  std::function<Files(HUDStateGallery::Fixtures, const std::string&, const std::filesystem::path&)>
      renderHUDStates = HUDStateGallery::render;
  std::function<Files(const std::filesystem::path&)> renderStatusIcons =
      VantleStatusIconGallery::render;
  // Runs the agent service until it ends; throws SpikeError::agentAlreadyRunning
  // with the socket path when another instance holds the single-instance
  // lock. The service sits above the shell, so the program's main supplies
  // it (service/serve.h).
  std::function<void(const ServeArguments&)> serve;
  std::function<std::string(const LaunchAgentArguments&)> launchAgentPlist =
      stenor::launchAgentPlist;
  std::function<void(const InstallLaunchAgentArguments&)> installLaunchAgent =
      stenor::installLaunchAgent;
  std::function<void(const UninstallLaunchAgentArguments&)> uninstallLaunchAgent =
      stenor::uninstallLaunchAgent;
  std::function<void(const ValidateLaunchAgentArguments&)> validateLaunchAgent =
      stenor::validateLaunchAgent;
  std::function<void(const PackageManifestArguments&)> printPackageManifest =
      stenor::printPackageManifest;
  std::function<LoginItemReport(const LoginItemArguments&, const std::filesystem::path&)>
      loginItem = stenor::loginItem;
  std::function<void(bool)> runRemoveDataCommand = stenor::runRemoveDataCommand;
  std::function<UninstallReport(const UninstallArguments&, const std::filesystem::path&)>
      uninstall = stenor::uninstall;
  std::function<UpdateConfiguration()> currentUpdateConfiguration =
      stenor::currentUpdateConfiguration;
};

// Runs the handler of `command`, prints what the command prints and returns
// the exit status; what the handler throws passes through.
int runCommand(const Command& command, const CommandHandlers& handlers);

// Runs one command line (argv[0] is the program's own path) through
// `handlers` and returns the exit status for main to end the process with.
int agentMain(int argc, char** argv, const CommandHandlers& handlers);

// Writes the failure line of `error` to `err` and returns the exit status.
int reportFailure(const std::exception_ptr& error, std::FILE* err);

}  // namespace stenor
