#pragma once
// The per-user registration of an agent that an application folder defines,
// in place of the platform's login-item service. The definition is the
// launch-agent property list <bundle>/Contents/Library/LaunchAgents/<plist
// name>; registering turns it into the systemd user unit "<label>.service"
// in paths::launchAgentsDirectory() and enables it (and, with RunAtLoad,
// starts it) through `systemctl --user`, found in the tool table.
//
// The unit is a desktop service: wanted by and part of
// graphical-session.target, ordered after it, so that it starts once the
// session has imported its display and stops with the session. Both the
// unit (EnvironmentFile=) and the autostart entry (through its start
// script) read the optional environment file "<label>.env" beside the unit
// when they start the program.
//
// Where no user service manager answers (systemctl missing, or no user bus
// for `systemctl --user is-system-running`; is-enabled reads unit files
// without one), the registration is an XDG autostart entry "<label>.desktop" in
// $XDG_CONFIG_HOME/autostart instead, which the desktop session starts at
// login. The entry runs the start script "<label>.start.sh" beside the
// environment file, which reads that file and then runs the program: its
// Exec line then holds no quote inside a quoted word and no escape, so
// that GLib's launcher, dex and openbox's runner read it alike, and
// systemd's autostart generator too where no Path= is needed.
//
//   status              from
//   notFound            the definition is missing
//   enabled             `systemctl --user is-enabled` says enabled; without a
//                       manager: our autostart entry is there and not hidden
//   requiresApproval    it says masked: the user blocked it and has to lift that
//   notRegistered       it says disabled or does not know the unit; without a
//                       manager: no entry, or the user hid it
//   unknown             any other answer
//
// Each call runs systemctl to its end on the calling thread. Not for
// concurrent use on the same unit.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace service {

class AgentService {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound, unknown };
  enum class Route { userUnit, autostartEntry };

  AgentService(std::filesystem::path bundle, std::string plistName);

  static AgentService agent(const std::filesystem::path& bundle, const std::string& plistName) {
    return AgentService(bundle, plistName);
  }

  Status status() const;

  // Writes the unit (making the folders of its logs) and enables it, unless
  // the unit is masked: then it stays written and waits for the user
  // (status requiresApproval). Without a manager, writes the autostart
  // entry and its start script. Returns which of the two routes it wrote.
  // Throws foundation::PlatformError when the definition is missing or
  // unusable, the unit cannot be written, or systemctl refuses; a refused
  // registration leaves no unit file behind.
  Route registerService() const;

  // The route a registration takes now: the unit when a user service
  // manager answers, else the autostart entry.
  Route route() const;

  // Whether that route's file is the one registerService() would write
  // now from the definition (false when either cannot be read).
  bool registrationCurrent() const;

  // Disables (and stops) the unit and deletes its file; without a manager,
  // deletes the autostart entry and its start script. Throws
  // foundation::PlatformError when systemctl refuses or a file stays.
  void unregister() const;

  // There is no settings pane for login items here; nothing opens.
  static void openSystemSettingsLoginItems() {}

  std::filesystem::path definitionPath() const;
  std::filesystem::path unitPath() const;
  std::filesystem::path autostartPath() const;
  // "<label>.start.sh" beside the environment file, which the autostart
  // entry runs (mode 0700).
  std::filesystem::path startScriptPath() const;
  // "<label>.env" in paths::launchAgentsDirectory(), which either route reads.
  std::filesystem::path environmentFilePath() const;
  std::string unitName() const;
  // The definition read and checked; throws as registerService() does.
  foundation::JSONValue definition() const;

 private:
  // The definition's file name without ".plist": the name of the unit, the
  // environment file and the autostart entry before their extensions.
  std::string fileLabel() const;
  // The unit's or the autostart entry's text for `definition`.
  std::string registrationText(const foundation::JSONValue& definition, Route route) const;
  // The autostart entry's start script for `definition`.
  std::string startScript(const foundation::JSONValue& definition) const;
  // The definition's ProgramArguments, its texts only.
  static std::vector<std::string> programArguments(const foundation::JSONValue& definition);

  std::filesystem::path bundle_;
  std::string plistName_;
};

// The autostart entry named `label` whose shell runs the start script
// `script`: /bin/sh "<path>" where that path holds none of " ` $ \ %
// (which GLib's launcher unescapes and dex does not), else
// "/bin/sh ./<name>" from the script's folder (Path=). Throws
// foundation::PlatformError for a value that holds a line end.
std::string autostartEntryText(const std::string& label, const std::filesystem::path& script);

// The start script that reads `environmentFile` (when one is named and
// present) as the POSIX shell's "." reads it, its variables exported, and
// then runs `arguments` in the home folder. Throws foundation::PlatformError
// like userUnitText.
std::string startScriptText(const std::vector<std::string>& arguments, const std::string& environmentFile);

// The unit text for a launch-agent definition (a parsed property list with
// Label and ProgramArguments), reading `environmentFile` when one is named
// (and present when the unit starts). Throws foundation::PlatformError when
// the definition lacks them or a value holds a line end.
std::string userUnitText(const std::string& label, const std::vector<std::string>& arguments,
                         bool keepAlive, const std::string& standardOut,
                         const std::string& standardError, const std::string& environmentFile = {});

// An environment file of `variables` (NAME="value" lines, after `heading`
// as a comment) that systemd's EnvironmentFile= and the POSIX shell's "."
// read back alike. Throws foundation::PlatformError for a name that is not
// a variable name or a value that holds a line end.
std::string environmentFileText(const std::string& heading,
                                const std::vector<std::pair<std::string, std::string>>& variables);

}  // namespace service
