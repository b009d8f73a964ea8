/*
 * Writes, checks and removes the definition of a background agent: a property list and, beside it,
 * a systemd user unit with the same command line. Install builds both from one set of arguments,
 * writes them, then reads the property list back through the check that the validate command uses.
 * Each command emits a status event and prints a JSON report, and a failed check ends the process
 * with code 1. No systemctl command is run here; the report names the step left to the user.
 */
#include "stenor/shell/launch_agent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "service/agent_service.h"
#include "service/property_list.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/login_environment.h"
#include "stenor/shell/reports.h"

namespace stenor {

using foundation::JSONObject;
using foundation::JSONValue;

namespace {

// The outside steps name the unit systemd knows the agent by.
std::string uninstallNextStep(const std::string& label) {
  return "Run systemctl --user disable --now " + launchAgentUnitName(label) +
         " in a real user session before or during uninstall validation, then confirm the socket is gone "
         "and Electron falls back cleanly.";
}

std::string validateNextStep(const std::string& label) {
  return "Install with systemctl --user enable --now " + launchAgentUnitName(label) +
         " in a real user session and confirm the socket stays alive with Electron closed.";
}

// Compares whole words: --socket=/x does not count as --socket.
bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool nonEmptyString(const JSONValue& dict, const char* key) {
  const auto* value = dict.member(key);
  return value && value->asString() && !value->asString()->empty();
}

// Only a literal true counts. A KeepAlive given as a dictionary of conditions, which launchd
// accepts, reads as false here.
bool boolMember(const JSONValue& dict, const char* key) {
  const auto* value = dict.member(key);
  return value && value->asBool() && *value->asBool();
}

// ProgramArguments when it is a list of texts only.
std::vector<std::string> programArguments(const JSONValue& dict) {
  std::vector<std::string> words;
  const auto* value = dict.member("ProgramArguments");
  if (!value || !value->asArray()) return {};
  for (const auto& word : *value->asArray()) {
    // One word that is not text discards the whole list, so the check fails as it does for a
    // missing one.
    if (!word.asString()) return {};
    words.push_back(*word.asString());
  }
  return words;
}

void printReport(const JSONValue& report) {
  printText(launchAgentReportText(report));
}

// The unit at `unit` when writing `text` there replaces one that
// `login-item register` wrote: a unit that differs, with no property list
// beside it (this command writes the two together; register deletes the
// list as the legacy install's and writes the unit alone).
std::optional<fs::path> replacedRegisteredUnit(const fs::path& plist, const fs::path& unit, const std::string& text) {
  // Has to run before the install writes anything, as a missing property list is the sign it looks
  // for.
  std::error_code ec;
  if (fs::exists(plist, ec) || !fs::is_regular_file(unit, ec)) return std::nullopt;
  try {
    if (foundation::readFile(unit) == text) return std::nullopt;
  } catch (const foundation::Error&) {
    // Unreadable, it is replaced all the same.
  }
  return unit;
}

// The agent's command line, as both the property list and the unit run it.
std::vector<std::string> launchAgentProgramArguments(const LaunchAgentArguments& arguments) {
  // checkLaunchAgent looks for these same words, so a flag renamed here has to be renamed there.
  return {
      fileURLPath(arguments.binary), "serve",      "--socket",  fileURLPath(arguments.socket),
      "--status-dir",                fileURLPath(arguments.statusDir), "--store-db", fileURLPath(arguments.storeDB),
  };
}

}  // namespace

// Goes through the input once, so the ampersand of a new entity is not escaped again: a&b becomes
// a&amp;b. The bytes of multi-byte UTF-8 characters never equal one of these five and pass
// unchanged.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives an absolute path as plain text, with no scheme and no percent escapes. A relative path is
// taken from the current directory, and trailing slashes go: /tmp/run/ becomes /tmp/run, while /
// stays. Dots inside are kept, so /a/../b and /b remain different texts when the check compares
// them.
std::string fileURLPath(const fs::path& location) {
  std::string path = location.is_absolute() ? location.string() : fs::absolute(location).string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string launchAgentReportText(const JSONValue& report) {
  return foundation::writeJSON(report, {.pretty = true, .escapeSlashes = true}) + "\n";
}

// The next step is built from the expected label, not from the one found in the file.
JSONValue LaunchAgentValidation::toJSON() const {
  return JSONObject{
      {"ok", ok},
      {"label", orNull(label)},
      {"expectedLabel", expectedLabel},
      {"binary", orNull(binary)},
      {"socket", socket},
      {"storeDB", storeDB},
      {"hasServe", hasServe},
      {"hasSocket", hasSocket},
      {"hasStoreDB", hasStoreDB},
      {"hasStatusDir", hasStatusDir},
      {"runAtLoad", runAtLoad},
      {"keepAlive", keepAlive},
      {"hasLogs", hasLogs},
      {"nextExternalStep", validateNextStep(expectedLabel)},
  };
}

std::string launchAgentUnitName(const std::string& label) { return label + ".service"; }

// The folder comes from the property list and the name from the label, not from the list's file
// name: /x/custom.plist with label demo gives /x/demo.service. Uninstall finds the unit the same
// way, so it needs the label used at install.
fs::path launchAgentUnitPath(const fs::path& plist, const std::string& label) {
  return plist.parent_path() / launchAgentUnitName(label);
}

fs::path launchAgentEnvironmentPath(const fs::path& plist, const std::string& label) {
  return plist.parent_path() / (label + ".env");
}

// The log paths are made absolute here, but environmentFile is passed on as given; the install
// derives it from an absolute destination.
std::string launchAgentUnit(const LaunchAgentArguments& arguments, const fs::path& environmentFile) {
  return service::userUnitText(arguments.label, launchAgentProgramArguments(arguments), true,
                               fileURLPath(arguments.standardOut), fileURLPath(arguments.standardError),
                               environmentFile.string());
}

// The label, the command words and the log paths come from the arguments and go through
// xmlEscaped; the rest is fixed. RunAtLoad and KeepAlive are both true, which checkLaunchAgent
// requires.
std::string launchAgentPlist(const LaunchAgentArguments& arguments) {
  std::vector<std::string> lines{
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
      R"(<plist version="1.0">)",
      "<dict>",
      "  <key>Label</key>",
      "  <string>" + xmlEscaped(arguments.label) + "</string>",
      "  <key>AssociatedBundleIdentifiers</key>",
      "  <array><string>io.quorb.vantle.desktop</string></array>",
      "  <key>ProgramArguments</key>",
      "  <array>",
  };
  for (const auto& word : launchAgentProgramArguments(arguments))
    lines.push_back("        <string>" + xmlEscaped(word) + "</string>");
  for (const std::string& line : {
           std::string("  </array>"),
           std::string("  <key>RunAtLoad</key>"),
           std::string("  <true/>"),
           std::string("  <key>KeepAlive</key>"),
           std::string("  <true/>"),
           std::string("  <key>StandardOutPath</key>"),
           "  <string>" + xmlEscaped(fileURLPath(arguments.standardOut)) + "</string>",
           std::string("  <key>StandardErrorPath</key>"),
           "  <string>" + xmlEscaped(fileURLPath(arguments.standardError)) + "</string>",
           std::string("</dict>"),
           std::string("</plist>"),
       })
    lines.push_back(line);
  std::string text;
  for (const auto& line : lines) {
    // Line ends go between lines only, so the text has none at its end.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// A missing --plist or a root that is not a dictionary throws. Content that merely falls short
// comes back as flags with ok false, so the report can show which part failed.
LaunchAgentValidation checkLaunchAgent(const ValidateLaunchAgentArguments& arguments) {
  if (!arguments.plist) throw SpikeError::missingRequired("--plist");
  const JSONValue plist = service::readPropertyList(*arguments.plist);
  if (!plist.asObject())
    throw foundation::PlatformError(
        foundation::domains::kSystem, foundation::codes::kFileReadCorruptFile,
        "The file “" + arguments.plist->filename().string() +
            "” couldn’t be opened because it isn’t in the correct format.");

  LaunchAgentValidation check;
  if (const auto* label = plist.member("Label"); label && label->asString())
    check.label = *label->asString();
  check.expectedLabel = arguments.expectedLabel;
  const std::vector<std::string> words = programArguments(plist);
  if (!words.empty()) check.binary = words.front();
  // The expected paths get the same treatment as the written ones, so both compare as equal text.
  check.socket = fileURLPath(arguments.expectedSocket);
  check.storeDB = fileURLPath(arguments.expectedStoreDB);
  check.hasServe = contains(words, "serve");
  // Flag and path are looked up separately, wherever they stand in the list.
  check.hasSocket = contains(words, "--socket") && contains(words, check.socket);
  check.hasStoreDB = contains(words, "--store-db") && contains(words, check.storeDB);
  check.hasStatusDir = contains(words, "--status-dir");
  check.runAtLoad = boolMember(plist, "RunAtLoad");
  check.keepAlive = boolMember(plist, "KeepAlive");
  check.hasLogs =
      nonEmptyString(plist, "StandardOutPath") && nonEmptyString(plist, "StandardErrorPath");
  // An empty optional never equals a text, so a missing label fails here. The binary has to be
  // non-empty, but its path is neither compared nor looked up on disk.
  check.ok = check.label == arguments.expectedLabel && !words.empty() && !words.front().empty() &&
             check.hasServe && check.hasSocket && check.hasStoreDB && check.hasStatusDir &&
             check.runAtLoad && check.keepAlive && check.hasLogs;
  return check;
}

namespace {

// Emits the validation's status event and prints its report, with
// `extra` members added; exits 1 when the definition is not usable.
void reportValidation(const LaunchAgentValidation& check, const std::optional<fs::path>& statusDir,
                      JSONObject extra = {}) {
  // The event goes out before the report and the possible exit, so a failed check is announced
  // too.
  if (check.ok)
    emitStatus("launch-agent-validated",
               "LaunchAgent plist is ready for user-session bootstrap validation",
               statusDir, newSessionId());
  else
    emitStatus("launch-agent-invalid", "LaunchAgent plist failed local validation",
               statusDir, newSessionId());
  JSONObject report = *check.toJSON().asObject();
  // An extra member with the same key replaces the check's own.
  for (auto& [key, value] : extra) report.insert_or_assign(key, std::move(value));
  printReport(report);
  // std::exit neither returns nor unwinds the callers' locals, so work that must finish has to
  // come before this function is called.
  if (!check.ok) std::exit(1);
}

}  // namespace

void validateLaunchAgent(const ValidateLaunchAgentArguments& arguments) {
  reportValidation(checkLaunchAgent(arguments), arguments.statusDir);
}

// The steps that can refuse the input come before the two definition files are written, and the
// validation comes last because it may end the process.
void installLaunchAgent(const InstallLaunchAgentArguments& arguments) {
  const LaunchAgentArguments& agent = arguments.launchAgent;
  const fs::path destination =
      arguments.output ? *arguments.output
                       : foundation::paths::launchAgentsDirectory() / (agent.label + ".plist");
  // The unit and environment paths are derived from this one, so it is made absolute first.
  const fs::path absoluteDestination = fileURLPath(destination);
  for (const fs::path& folder :
       {absoluteDestination.parent_path(), fs::path(fileURLPath(agent.statusDir)),
        fs::path(fileURLPath(agent.storeDB)).parent_path(),
        fs::path(fileURLPath(agent.standardOut)).parent_path(),
        fs::path(fileURLPath(agent.standardError)).parent_path()})
    foundation::createDirectories(folder, foundation::kPrivateFolderMode);
  // The unit is made first: a value it cannot carry (a line end) fails the
  // install before either file is written. So does a setting the
  // environment file cannot carry, which is written (when the environment
  // holds any) before them.
  const fs::path environmentFile = launchAgentEnvironmentPath(absoluteDestination, agent.label);
  const fs::path unitFile = launchAgentUnitPath(absoluteDestination, agent.label);
  const std::string unit = launchAgentUnit(agent, environmentFile);
  const std::optional<fs::path> replaced = replacedRegisteredUnit(absoluteDestination, unitFile, unit);
  const LoginEnvironmentUpdate settings = writeLoginEnvironment(environmentFile, processEnvironment());
  foundation::writeFileAtomically(absoluteDestination, launchAgentPlist(agent));
  foundation::writeFileAtomically(unitFile, unit);

  ValidateLaunchAgentArguments validation;
  // The check reads back the file just written and expects the install's own arguments, so a value
  // changed by escaping or writing shows up as an invalid report.
  validation.plist = absoluteDestination;
  validation.expectedLabel = agent.label;
  validation.expectedSocket = agent.socket;
  validation.expectedStoreDB = agent.storeDB;
  validation.statusDir = arguments.statusDir;
  JSONObject extra{{"environmentFile", settings.file ? JSONValue(settings.file->string()) : JSONValue()},
                   {"replaced", replaced ? JSONValue(replaced->string()) : JSONValue()},
                   {"settingsWritten", texts(settings.written)},
                   {"settingsRemoved", texts(settings.removed)}};
  std::vector<std::string> warnings;
  if (replaced) warnings.push_back("replaced the unit login-item register wrote; register again to start the installed agent");
  for (std::string& cause : loginEnvironmentWarnings(environmentFile, fs::path(fileURLPath(agent.statusDir)),
                                                     fs::path(fileURLPath(agent.storeDB)), agent.binary))
    warnings.push_back(std::move(cause));
  // Warnings only add a member to the report; they do not change ok or the exit code.
  if (auto warning = joinedWarnings(warnings)) extra.emplace("warning", *warning);
  reportValidation(checkLaunchAgent(validation), validation.statusDir, std::move(extra));
}

// Removes the property list and its unit, or with dryRun only reports. A property list that is not
// there is no error: plistExisted and removed are then both false.
void uninstallLaunchAgent(const UninstallLaunchAgentArguments& arguments) {
  const fs::path plist = fileURLPath(arguments.plist);
  std::error_code ec;
  const bool existed = fs::exists(plist, ec);
  bool removed = false;
  // A unit that stands alone is left in place, as that is what login-item register writes.
  if (existed && !arguments.dryRun) {
    // Only these two files: a link there is removed, not what it points to.
    // The unit goes with the property list it was written beside.
    for (const fs::path& file : {plist, launchAgentUnitPath(plist, arguments.expectedLabel)}) {
      // A file that is not there sets no error, so a missing unit does not fail the removal. A
      // real error throws before the event and the report; if it concerns the unit, the property
      // list is already gone.
      fs::remove(file, ec);
      if (ec) throw foundation::PlatformError::fromErrno(ec.value(), "remove", file.string());
    }
    removed = true;
  }
  if (arguments.dryRun)
    emitStatus("launch-agent-uninstall-dry-run", "LaunchAgent uninstall dry run prepared",
               arguments.statusDir, newSessionId());
  else
    emitStatus("launch-agent-uninstall-prepared",
               "LaunchAgent plist removed locally; user-session bootout remains external if loaded",
               arguments.statusDir, newSessionId());
  // ok is true whenever this point is reached, as failures throw earlier. A dry run on an existing
  // list gives plistExisted true and removed false.
  printReport(JSONObject{
      {"dryRun", arguments.dryRun},
      {"label", arguments.expectedLabel},
      {"nextExternalStep", uninstallNextStep(arguments.expectedLabel)},
      {"ok", true},
      {"plist", plist.string()},
      {"plistExisted", existed},
      {"removed", removed},
  });
}

}  // namespace stenor
