#include "stenor/shell/login_item.h"

#include <string_view>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "foundation/tool_table.h"
#include "posix/process_info.h"
#include "service/agent_service.h"
#include "service/main_bundle.h"
#include "stenor/foundation/tool_runner.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/launch_agent.h"
#include "stenor/shell/login_environment.h"

namespace stenor {

namespace {

using Status = service::AgentService::Status;

std::string statusWord(Status status) {
  switch (status) {
    case Status::notRegistered:
      return "not-registered";
    case Status::enabled:
      return "enabled";
    case Status::requiresApproval:
      return "requires-approval";
    case Status::notFound:
      return "not-found";
    case Status::unknown:
      break;
  }
  return "unknown";
}

std::string statusMessage(Status status, LoginItemAction action) {
  using A = LoginItemAction;
  switch (status) {
    case Status::notRegistered:
      if (action == A::status || action == A::unregister) return "Vantle does not start at login.";
      break;
    case Status::enabled:
      if (action == A::status || action == A::register_) return "Vantle starts at login.";
      break;
    case Status::requiresApproval:
      return "Allow Vantle in Settings → General → Login Items.";
    case Status::notFound:
      return std::string(
                 "Vantle.app is missing its login item definition "
                 "(Contents/Library/LaunchAgents/") +
             kLoginItemPlistName + ").";
    case Status::unknown:
      break;
  }
  return "Login item is " + statusWord(status) + ".";
}

bool statusIsOk(Status status, LoginItemAction action) {
  switch (action) {
    case LoginItemAction::register_:
      return status == Status::enabled || status == Status::requiresApproval;
    case LoginItemAction::unregister:
      return status == Status::notRegistered;
    case LoginItemAction::status:
    case LoginItemAction::openSettings:
      break;
  }
  return status != Status::notFound;
}

// The word after `option` in the definition's command line, if any.
std::optional<fs::path> definitionArgument(const foundation::JSONValue& definition, const std::string& option) {
  const auto* words = definition.member("ProgramArguments");
  if (!words || !words->asArray()) return std::nullopt;
  const auto& list = *words->asArray();
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    if (list[i].asString() && *list[i].asString() == option && list[i + 1].asString())
      return fs::path(*list[i + 1].asString());
  return std::nullopt;
}

// Why the agent the definition starts would not dictate, if it would not.
std::vector<std::string> registeredAgentWarnings(const service::AgentService& agent) {
  const foundation::JSONValue definition = agent.definition();
  const auto* words = definition.member("ProgramArguments");
  const auto* list = words ? words->asArray() : nullptr;
  const fs::path executable = list && !list->empty() && list->front().asString()
                                  ? fs::path(*list->front().asString())
                                  : fs::path(currentExecutablePath());
  return loginEnvironmentWarnings(agent.environmentFilePath(), definitionArgument(definition, "--status-dir"),
                                  definitionArgument(definition, "--store-db"), executable);
}

// The route `route` of `agent` as a report names it.
LoginRoute loginRoute(const service::AgentService& agent, service::AgentService::Route route) {
  const bool unit = route == service::AgentService::Route::userUnit;
  std::error_code ec;
  const fs::path settings = agent.environmentFilePath();
  return LoginRoute{unit ? "user-unit" : "autostart-entry", (unit ? agent.unitPath() : agent.autostartPath()).string(),
                    fs::is_regular_file(settings, ec) ? std::optional(settings.string()) : std::nullopt,
                    unit ? std::nullopt : std::optional(agent.startScriptPath().string())};
}

// The agent serving the socket the definition names, when it is not one
// the service manager started: the login agent waits for it to end.
std::optional<RunningAgent> agentBesideTheLoginAgent(const service::AgentService& agent) {
  std::optional<fs::path> socket;
  try {
    socket = definitionArgument(agent.definition(), "--socket");
  } catch (const foundation::Error&) {
    return std::nullopt;  // a definition it cannot read names no socket
  }
  if (!socket) return std::nullopt;
  const auto holder = posix::lockHolder(socket->string() + ".lock");
  if (!holder) return std::nullopt;
  // The manager names each of its jobs in XPC_SERVICE_NAME.
  constexpr std::string_view kServiceName = "XPC_SERVICE_NAME=";
  if (const auto environment = posix::startEnvironment(*holder))
    for (const std::string& variable : *environment)
      if (variable.starts_with(kServiceName) && variable.size() > kServiceName.size()) return std::nullopt;
  return RunningAgent{*holder, "An agent started by hand (pid " + std::to_string(*holder) + ") serves " +
                                   socket->string() + "; the login agent takes over when it ends."};
}

}  // namespace

fs::path userFolder(const fs::path& home, const char* name, const char* fallback) {
  if (auto value = foundation::paths::environment(name); value && fs::path(*value).is_absolute())
    return *value;
  return home / fallback;
}

fs::path legacyLaunchAgentPath(const fs::path& home) {
  return userFolder(home, "XDG_CONFIG_HOME", ".config") / "systemd" / "user" / kLoginItemPlistName;
}

std::string loginItemWord(LoginItemAction action) {
  switch (action) {
    case LoginItemAction::status:
      return "status";
    case LoginItemAction::register_:
      return "register";
    case LoginItemAction::unregister:
      return "unregister";
    case LoginItemAction::openSettings:
      return "open-settings";
  }
  return "status";
}

bool launchctlBootout(const std::string& label) {
  const ToolResult run = runTool(foundation::toolPath("systemctl").string(),
                                 {"--user", "disable", "--now", launchAgentUnitName(label)});
  return run.status == 0 || run.output.find("does not exist") != std::string::npos ||
         run.output.find("not loaded") != std::string::npos;
}

std::optional<fs::path> installedVantleApp() {
  const service::MainBundle bundle = service::mainBundle();
  if (bundle.url.extension() == ".app" && bundle.identifier == kDesktopBundleIdentifier)
    return bundle.url;
  return std::nullopt;
}

std::string currentExecutablePath() { return service::mainBundle().executable.string(); }

std::string mainBundlePath() { return service::mainBundle().url.string(); }

LegacyLaunchAgentResult removeLegacyLaunchAgent(const fs::path& home, bool throwOnDeleteFailure) {
  LegacyLaunchAgentResult result;
  const fs::path path = legacyLaunchAgentPath(home);
  result.path = path.string();
  std::error_code ec;
  result.found = fs::exists(path, ec);
  if (!result.found) return result;
  result.bootedOut = launchctlBootout(kLaunchAgentLabel);
  // The files themselves, never what a link there points to. The unit
  // beside the legacy file is what the service manager ran; once it is gone
  // the manager is told to forget it. "removed" speaks of the legacy file.
  const fs::path unit = launchAgentUnitPath(path, kLaunchAgentLabel);
  if (fs::remove(unit, ec))
    (void)runTool(foundation::toolPath("systemctl").string(), {"--user", "daemon-reload"});
  fs::remove(path, ec);
  if (ec) {
    if (throwOnDeleteFailure)
      throw foundation::PlatformError::fromErrno(ec.value(), "remove", path.string());
    return result;
  }
  result.removed = true;
  return result;
}

LoginItemReport loginItem(const LoginItemArguments& arguments, const fs::path& home) {
  const LoginItemAction action = arguments.action;
  LoginItemReport report;
  report.action = loginItemWord(action);
  const std::optional<fs::path> app = installedVantleApp();
  if (!app) {
    report.status = "not-found";
    report.message =
        "Launch at login needs the installed Vantle.app; this agent is not running from it.";
    report.bundlePath = mainBundlePath();
    return report;
  }
  report.bundlePath = app->string();
  const service::AgentService agent = service::AgentService::agent(*app, kLoginItemPlistName);
  std::optional<std::string> failure;
  try {
    if (action == LoginItemAction::register_ || action == LoginItemAction::unregister) {
      report.legacyLaunchAgent = removeLegacyLaunchAgent(home, true);
      const Status before = agent.status();
      try {
        if (action == LoginItemAction::register_) {
          // Written even when the route is already there: the settings at
          // hand reach the agent at its next start. A settings file it
          // cannot merge fails the registration before anything is written.
          const auto settings = writeLoginEnvironment(agent.environmentFilePath(), processEnvironment());
          report.settingsWritten = settings.written;
          report.settingsRemoved = settings.removed;
          // An enabled registration that an earlier build wrote otherwise
          // (without the settings file, say) is written again.
          const auto route = before != Status::enabled || !agent.registrationCurrent() ? agent.registerService()
                                                                                        : agent.route();
          report.route = loginRoute(agent, route);
          report.warning = joinedWarnings(registeredAgentWarnings(agent));
        }
        if (action == LoginItemAction::unregister &&
            (before == Status::enabled || before == Status::requiresApproval))
          agent.unregister();
      } catch (const std::exception& e) {
        failure = e.what();  // an Error's what() is its description()
      }
    } else if (action == LoginItemAction::openSettings) {
      service::AgentService::openSystemSettingsLoginItems();
    }
  } catch (const std::exception& e) {
    // The legacy file could not be deleted: stop here, without its result.
    failure = e.what();  // an Error's what() is its description()
    report.legacyLaunchAgent.reset();
  }
  const Status after = agent.status();
  report.status = statusWord(after);
  if (failure) {
    report.ok = false;
    report.message = *failure;
  } else {
    report.ok = statusIsOk(after, action);
    report.message = statusMessage(after, action);
    if (action == LoginItemAction::status && (after == Status::enabled || after == Status::requiresApproval))
      report.route = loginRoute(agent, agent.route());
    // Only a unit's agent waits and takes over; an autostart entry's runs
    // at the next login.
    if (after == Status::enabled && (action == LoginItemAction::status || action == LoginItemAction::register_))
      if (auto beside = agentBesideTheLoginAgent(agent);
          beside && agent.route() == service::AgentService::Route::userUnit)
        report.runningAgent = std::move(beside);
  }
  return report;
}

}  // namespace stenor
