#pragma once
// The per-user LaunchAgent files: the property list that runs `stenor serve`
// at login, and beside it the systemd user unit "<label>.service" of the same
// definition (the program and its arguments, kept alive, the two logs),
// which is what the user's service manager reads, with the settings file
// "<label>.env" it reads (written when the environment holds any of the
// settings, and left in place by the uninstall); writing them, removing
// them and checking the property list. None of these commands loads or
// unloads the agent; that stays an outside step, which each report names in
// "nextExternalStep".
//
// The reports print sorted and pretty with "/" written as "\/", and a final
// newline. Status events go to the status directory when one is given.
// Run on the main thread, one at a time (the commands print and may end the
// process).

#include <optional>
#include <string>

#include "foundation/json.h"
#include "stenor/foundation/command_line.h"

namespace stenor {

// "&", the double quote, the apostrophe, "<" and ">" as XML entities, in that
// order (so an existing "&lt;" has its "&" escaped once more).
std::string xmlEscaped(const std::string& text);

// The path a file URL made from `location` carries: relative locations
// resolved against the current directory, no trailing "/".
std::string fileURLPath(const fs::path& location);

// "<label>.service", and its place beside the property list `plist`.
std::string launchAgentUnitName(const std::string& label);
fs::path launchAgentUnitPath(const fs::path& plist, const std::string& label);

// "<label>.env" beside the property list `plist`: the settings the unit
// starts the agent with (see login_environment.h).
fs::path launchAgentEnvironmentPath(const fs::path& plist, const std::string& label);

// The unit text of the definition, reading `environmentFile` when it is
// there. Throws foundation::PlatformError when a value holds a line end,
// which a unit cannot carry.
std::string launchAgentUnit(const LaunchAgentArguments& arguments, const fs::path& environmentFile);

// The outcome of checking a launch-agent file, before it is printed.
struct LaunchAgentValidation {
  bool ok = false;
  std::optional<std::string> label;
  std::string expectedLabel;
  std::optional<std::string> binary;
  std::string socket;
  std::string storeDB;
  bool hasServe = false;
  bool hasSocket = false;
  bool hasStoreDB = false;
  bool hasStatusDir = false;
  bool runAtLoad = false;
  bool keepAlive = false;
  bool hasLogs = false;

  foundation::JSONValue toJSON() const;
};

// Reads and checks the file without printing or emitting. Throws
// SpikeError::missingRequired("--plist") without a file, the read and parse
// errors, and PlatformError 259 when the top level is not a dictionary.
LaunchAgentValidation checkLaunchAgent(const ValidateLaunchAgentArguments& arguments);

// The whole report text as printed, newline included.
std::string launchAgentReportText(const foundation::JSONValue& report);

}  // namespace stenor
