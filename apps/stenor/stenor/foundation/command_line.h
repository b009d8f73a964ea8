#pragma once
// The agent's command line: one Command per process, the sub-command chosen
// by the second word with an argument record filled from the words after it.
//
// Parsing only reads words and fills fields. Options are exact words whose
// value is the next word (whatever it is); unrecognised words are skipped one
// by one; a later option overrides an earlier one; nothing is required here,
// the handlers check what they need. A location is a path taken unchanged
// from its word (relative paths stay relative to the current directory).
//
// A "--help" or "-h" among a command's options (not an option's value)
// gives help instead of the command, whatever else the line holds: the
// record parsers throw HelpRequested, which parseCommand turns into help.
//
// Failures end parsing at once and throw SpikeError (unsupportedCommand,
// missingValue, missingRequired for login-item, socketFailed for a bad
// "--target-pid") or foundation::PlatformError (a bad "--duration", an
// unreadable "--text-file", or one of more than 1 MiB).
//
// The parse functions keep no state and are safe from any thread; defaults
// that come from the home folder read the environment when they run.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/paths.h"
#include "stenor/foundation/default_locations.h"

namespace stenor {

namespace fs = std::filesystem;

// The words after the command word.
using Words = std::vector<std::string>;

// Thrown by the record parsers for a "--help" or "-h" among the options.
struct HelpRequested : std::exception {
  const char* what() const noexcept override { return "help requested"; }
};

struct AgentStatusArguments {
  std::optional<fs::path> statusDir;

  bool operator==(const AgentStatusArguments&) const = default;
};

// save-text, copy and paste.
struct TextArguments {
  std::string text;
  std::optional<fs::path> historyDir;
  std::optional<fs::path> statusDir;
  bool paste = false;                    // true from the start for "paste"
  std::optional<std::string> targetApp;  // a name or a bundle identifier
  std::optional<std::int32_t> targetPID;

  bool operator==(const TextArguments&) const = default;
};

struct TranscribeArguments {
  std::optional<fs::path> audio;
  fs::path output = "transcript.txt";
  std::string commandTemplate;
  std::optional<fs::path> historyDir;
  std::optional<fs::path> statusDir;
  bool copy = false;
  bool paste = false;

  bool operator==(const TranscribeArguments&) const = default;
};

struct EndpointTranscribeArguments {
  std::optional<fs::path> audio;
  fs::path output = "transcript.txt";
  std::optional<fs::path> providerState;
  std::string providerId;
  std::string modelId;

  bool operator==(const EndpointTranscribeArguments&) const = default;
};

struct LlamaTranscribeArguments {
  std::optional<fs::path> audio;
  fs::path output = "transcript.txt";
  std::optional<std::string> modelDirectory;

  bool operator==(const LlamaTranscribeArguments&) const = default;
};

struct DictateOnceArguments {
  std::optional<fs::path> audio;
  fs::path transcriptOutput = "transcript.txt";
  fs::path cleanedOutput = "cleaned.txt";
  fs::path rewriteOutput = "rewrite.txt";
  std::string commandTemplate;
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  std::string cleanupCommandTemplate;
  std::string rewriteCommandTemplate;
  std::string mode = "default-clean";
  std::optional<std::string> customPrompt;
  std::optional<fs::path> historyDir;
  std::optional<fs::path> statusDir;
  std::optional<fs::path> storeDB;
  bool copy = true;
  bool paste = false;

  bool operator==(const DictateOnceArguments&) const = default;
};

struct RecoverArguments {
  std::optional<fs::path> storeDB;
  std::optional<fs::path> statusDir;
  bool copy = false;
  bool paste = false;

  bool operator==(const RecoverArguments&) const = default;
};

struct TrayPreviewArguments {
  std::string state = "ready";  // any text; the handler interprets it
  std::string message = "Vantle ready";
  std::optional<fs::path> statusDir;
  double duration = 2.0;  // seconds
  bool dryRun = false;

  bool operator==(const TrayPreviewArguments&) const = default;
};

struct RenderHUDStatesArguments {
  fs::path output = "hud-states";
  std::string placement = "pill";  // any text; "notch" picks the notch fixtures

  bool operator==(const RenderHUDStatesArguments&) const = default;
};

struct RenderStatusIconsArguments {
  fs::path output = "status-icons";

  bool operator==(const RenderStatusIconsArguments&) const = default;
};

// Fields without a constant default are filled by defaultServeArguments().
struct ServeArguments {
  fs::path socket;
  std::optional<fs::path> statusDir;
  std::optional<fs::path> storeDB;
  bool once = false;

  bool operator==(const ServeArguments&) const = default;
};

// The per-user launch-agent set-up; defaultLaunchAgentArguments() fills it.
struct LaunchAgentArguments {
  std::string label = kLaunchAgentLabel;
  fs::path socket;
  fs::path statusDir;
  fs::path storeDB;
  fs::path binary;
  fs::path standardOut;
  fs::path standardError;

  bool operator==(const LaunchAgentArguments&) const = default;
};

struct InstallLaunchAgentArguments {
  LaunchAgentArguments launchAgent;
  std::optional<fs::path> output;
  std::optional<fs::path> statusDir;

  bool operator==(const InstallLaunchAgentArguments&) const = default;
};

struct UninstallLaunchAgentArguments {
  fs::path plist;  // the standard property list unless "--plist" names one
  std::string expectedLabel = kLaunchAgentLabel;
  std::optional<fs::path> statusDir;
  bool dryRun = false;

  bool operator==(const UninstallLaunchAgentArguments&) const = default;
};

struct ValidateLaunchAgentArguments {
  std::optional<fs::path> plist;
  std::string expectedLabel = kLaunchAgentLabel;
  fs::path expectedSocket;   // defaultAgentSocketURL unless "--socket" names one
  fs::path expectedStoreDB;  // standardStoreDB() unless "--store-db" names one
  std::optional<fs::path> statusDir;

  bool operator==(const ValidateLaunchAgentArguments&) const = default;
};

// defaultPackageManifestArguments() fills the locations.
struct PackageManifestArguments {
  fs::path binary;
  fs::path electronApp;
  fs::path launchAgentPlist;
  fs::path socket;
  fs::path storeDB;
  std::optional<fs::path> statusDir;

  bool operator==(const PackageManifestArguments&) const = default;
};

enum class LoginItemAction {
  status,
  register_,  // "register"; the plain word is reserved in C++
  unregister,
  openSettings,
};

struct LoginItemArguments {
  LoginItemAction action = LoginItemAction::status;

  bool operator==(const LoginItemArguments&) const = default;
};

struct RemoveDataArguments {
  bool dryRun = false;

  bool operator==(const RemoveDataArguments&) const = default;
};

struct UninstallArguments {
  bool removeData = false;
  bool keepApp = false;
  bool dryRun = false;

  bool operator==(const UninstallArguments&) const = default;
};

// One parsed command line. `payload` holds the record of `which`:
// monostate for updateStatus and help.
struct Command {
  enum class Case {
    agentStatus,
    saveText,
    copy,
    paste,
    transcribe,
    transcribeEndpoint,
    transcribeLlama,
    dictateOnce,
    recoverLast,
    trayPreview,
    renderHUDStates,
    renderStatusIcons,
    serve,
    launchAgentPlist,
    installLaunchAgent,
    uninstallLaunchAgent,
    validateLaunchAgent,
    packageManifest,
    loginItem,
    removeData,
    uninstall,
    updateStatus,
    help,
  };
  using Payload =
      std::variant<std::monostate, AgentStatusArguments, TextArguments, TranscribeArguments,
                   EndpointTranscribeArguments, LlamaTranscribeArguments, DictateOnceArguments,
                   RecoverArguments, TrayPreviewArguments, RenderHUDStatesArguments,
                   RenderStatusIconsArguments, ServeArguments, LaunchAgentArguments,
                   InstallLaunchAgentArguments, UninstallLaunchAgentArguments,
                   ValidateLaunchAgentArguments, PackageManifestArguments, LoginItemArguments,
                   RemoveDataArguments, UninstallArguments>;

  Case which = Case::help;
  Payload payload;

  // The record of this command; throws std::bad_variant_access when `which`
  // carries another record.
  template <typename Record>
  const Record& arguments() const {
    return std::get<Record>(payload);
  }

  bool operator==(const Command&) const = default;
};

// What the defaults read from the running process besides the home folders.
struct ProcessContext {
  fs::path programPath = "stenor";  // the running executable
  Environment environment;
  fs::path currentDirectory;  // empty: the process's current directory
};

// The defaults that depend on the process.
ServeArguments defaultServeArguments(const ProcessContext& process);
LaunchAgentArguments defaultLaunchAgentArguments(const ProcessContext& process);
UninstallLaunchAgentArguments defaultUninstallLaunchAgentArguments();
ValidateLaunchAgentArguments defaultValidateLaunchAgentArguments(const ProcessContext& process);
PackageManifestArguments defaultPackageManifestArguments(const ProcessContext& process);

// All command-line words, the first being the name the program was started
// by; fewer than two words give help. The defaults name `executable`, the
// program that runs (the first word only when that is unknown): a name found
// through PATH or relative to another folder would name the wrong file.
Command parseCommand(const std::vector<std::string>& commandLine, const Environment& environment,
                     const fs::path& executable = foundation::paths::executablePath());

// One parser per record, each given the words after the command word.
TextArguments parseTextArguments(const Words& words, bool paste);
TranscribeArguments parseTranscribeArguments(const Words& words);
EndpointTranscribeArguments parseEndpointTranscribeArguments(const Words& words);
DictateOnceArguments parseDictateOnceArguments(const Words& words);
RecoverArguments parseRecoverArguments(const Words& words);
TrayPreviewArguments parseTrayPreviewArguments(const Words& words);
ServeArguments parseServeArguments(const Words& words, const ProcessContext& process);
LaunchAgentArguments parseLaunchAgentArguments(const Words& words, const ProcessContext& process);
InstallLaunchAgentArguments parseInstallLaunchAgentArguments(const Words& words,
                                                             const ProcessContext& process);
UninstallLaunchAgentArguments parseUninstallLaunchAgentArguments(const Words& words);
ValidateLaunchAgentArguments parseValidateLaunchAgentArguments(const Words& words,
                                                               const ProcessContext& process);
PackageManifestArguments parsePackageManifestArguments(const Words& words,
                                                       const ProcessContext& process);
LoginItemArguments parseLoginItemArguments(const Words& words);
UninstallArguments parseUninstallArguments(const Words& words);

}  // namespace stenor
