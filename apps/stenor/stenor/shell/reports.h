#pragma once
// The reports that the login-item, uninstall, remove-data and update-status
// commands hand back to the top level, which reads only `ok` and prints each
// with printJSON. Plain values, safe to share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "stenor/update/update_configuration.h"  // UpdateConfiguration and its toJSON

namespace stenor {

// What happened to the per-user launch-agent file of an earlier install.
struct LegacyLaunchAgentResult {
  std::string path;
  bool found = false;
  bool bootedOut = false;
  bool removed = false;
};

// Where a registration put the agent's start at login: "kind" is
// "user-unit" (the systemd user unit) or "autostart-entry" (the XDG
// autostart entry, where no user service manager answers); "file" the
// unit's or the entry's path; "environmentFile" the settings file the
// route reads, or null when there is none; "startScript" the script the
// autostart entry runs, null for the unit.
struct LoginRoute {
  std::string kind;
  std::string file;
  std::optional<std::string> environmentFile;
  std::optional<std::string> startScript;
};

// An agent that serves the login agent's socket without being the login
// agent (one started by hand): the login agent takes over when it ends.
struct RunningAgent {
  std::int32_t pid = 0;
  std::string message;
};

struct LoginItemReport {
  bool ok = false;
  std::string action;  // the command word
  std::string status;  // "enabled", "requires-approval", "not-registered", "not-found", "unknown"
  std::string message;
  std::string bundlePath;
  std::optional<LegacyLaunchAgentResult> legacyLaunchAgent;
  // "route": register, when it did not fail, and status while registered.
  std::optional<LoginRoute> route;
  // register only, once it got as far as the settings file: the settings of
  // the registering shell written into it ("settingsWritten") and those it
  // set empty, whose lines went ("settingsRemoved").
  std::optional<std::vector<std::string>> settingsWritten;
  std::vector<std::string> settingsRemoved;
  // "warning": why the registered agent will not work as it stands.
  std::optional<std::string> warning;
  // "runningAgent": status and register, while another agent serves.
  std::optional<RunningAgent> runningAgent;
};

struct RemovedDataLocation {
  std::string path;
  bool existed = false;
  bool removed = false;
};

struct RemoveDataReport {
  bool ok = true;
  bool dryRun = false;
  std::vector<std::int32_t> stoppedAgents;
  std::vector<RemovedDataLocation> locations;
  std::vector<std::string> failures;
};

struct UninstallReport {
  bool ok = false;
  bool dryRun = false;
  LoginItemReport loginItem;
  std::vector<std::string> permissionsReset;
  std::optional<RemoveDataReport> data;
  std::optional<std::string> trashedApp;
  std::vector<std::string> failures;
};

foundation::JSONValue toJSON(const LegacyLaunchAgentResult& result);
foundation::JSONValue toJSON(const LoginItemReport& report);
foundation::JSONValue toJSON(const RemoveDataReport& report);
foundation::JSONValue toJSON(const UninstallReport& report);

// A list of texts as a JSON array.
foundation::JSONValue texts(const std::vector<std::string>& values);

}  // namespace stenor
