#pragma once
// The command handlers that the top level (agent_main.h) calls, one function
// per command, each given its argument record.
//
// Where the subsystem behind a command is not present in this build, its
// handler fails with SpikeError::socketFailed saying that the command is not
// available in this build (after the checks of its own arguments that it
// always makes first). A subsystem that lands replaces its handlers here and
// keeps their signatures.
//
// Asynchronous handlers are blocking calls; the top level calls every handler
// on the main thread, one at a time.

#include <filesystem>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/time_stamp.h"
#include "stenor/foundation/command_line.h"
#include "stenor/runtimes/endpoint_transcription.h"  // transcribeEndpoint
#include "stenor/shell/reports.h"

namespace stenor {

namespace fs = std::filesystem;

// Prints the agent status document and records the "agent-ready" stage.
void printAgentStatus(const AgentStatusArguments& arguments);

// Writes a text history entry and prints its new id.
void saveText(const TextArguments& arguments);

// Puts the text on the clipboard; pastes into the target when `paste` is set.
void copyText(const TextArguments& arguments);

// Runs the speech command on the audio file and returns the transcript.
std::string transcribe(const TranscribeArguments& arguments);

// Transcribes the audio file through a one-shot speech language-model server.
void transcribeLlama(const LlamaTranscribeArguments& arguments);

// One whole file-based dictation: speech, cleanup, store, delivery, rewrite.
// The clock times the rewrite's model run.
void dictateOnce(const DictateOnceArguments& arguments, dispatch::Clock& clock = dispatch::systemClock());

// Copies or pastes the latest dictation text of the store. Throws
// SpikeError::missingRequired("--store-db") without a store file.
void recoverLast(const RecoverArguments& arguments);

// Shows the floating preview panel (or only reports it on a dry run).
void showTrayPreview(const TrayPreviewArguments& arguments);

// The dictation bar's render gallery.
class HUDStateGallery {
 public:
  enum class Fixtures { pill, notch };
  // The frozen "now" of every rendered state: 2026-05-28 20:26:40 UTC.
  static foundation::SystemTime clock();
  // Renders every fixture into `to`; returns the written files in order.
  static std::vector<fs::path> render(Fixtures fixtures, const std::string& placement,
                                      const fs::path& to);
};

class VantleStatusIconGallery {
 public:
  // Renders the status icons into `to`; returns the written files in order.
  static std::vector<fs::path> render(const fs::path& to);
};

// The launch-agent property list as XML text.
std::string launchAgentPlist(const LaunchAgentArguments& arguments);
void installLaunchAgent(const InstallLaunchAgentArguments& arguments);
void uninstallLaunchAgent(const UninstallLaunchAgentArguments& arguments);
void validateLaunchAgent(const ValidateLaunchAgentArguments& arguments);
void printPackageManifest(const PackageManifestArguments& arguments);

// Performs the login-item action for the user whose home folder is `home`.
LoginItemReport loginItem(const LoginItemArguments& arguments, const fs::path& home);

// Removes (or on a dry run lists) the agent's data and prints its report.
void runRemoveDataCommand(bool dryRun);

// Performs the uninstall steps for the user whose home folder is `home`.
UninstallReport uninstall(const UninstallArguments& arguments, const fs::path& home);

// The update configuration of the running program.
UpdateConfiguration currentUpdateConfiguration();

}  // namespace stenor
