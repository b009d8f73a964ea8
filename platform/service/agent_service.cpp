#include "service/agent_service.h"

#include <cctype>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/tool_table.h"
#include "posix/child_process.h"
#include "service/property_list.h"

namespace service {

namespace fs = std::filesystem;
using foundation::PlatformError;

namespace {

constexpr const char* kServiceDomain = "SMAppServiceErrorDomain";
constexpr int kInvalidDefinition = 1;
constexpr int kRefused = 2;

// The start script is run by its path and holds what the user's agent runs.
constexpr mode_t kStartScriptMode = 0700;

struct SystemctlRun {
  int status = -1;
  std::string output;

  // No user service manager to talk to: the tool is missing or finds no bus.
  bool unreachable() const {
    return status < 0 || output.find("Failed to connect to bus") != std::string::npos ||
           output.find("Failed to connect to user scope bus") != std::string::npos;
  }
};

SystemctlRun systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"--user"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  try {
    posix::SpawnOptions options;
    options.input = posix::Stdio::null();
    const auto run = posix::runCaptured(foundation::toolPath("systemctl"), words, options);
    return {run.status, run.output + run.error};
  } catch (const foundation::Error& e) {
    return {-1, e.description()};
  }
}

// Whether a user service manager answers. What systemctl does on unit files
// alone (is-enabled, enable and disable) works without one, so only a call
// that needs the manager tells; systemctl says "offline" when it finds none.
bool managerReachable() {
  const SystemctlRun run = systemctl({"is-system-running"});
  return !run.unreachable() && run.output.rfind("offline", 0) != 0;
}

std::string firstLine(const std::string& text) {
  const size_t end = text.find('\n');
  std::string line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// systemctl's own complaint ("Failed to ..."), which may follow lines that
// report what it did; else its first line.
std::string failureLine(const std::string& text) {
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    const std::string line = firstLine(text.substr(begin));
    if (line.rfind("Failed", 0) == 0) return line;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return firstLine(text);
}

// One word of ExecStart: quoted, with the characters systemd would expand
// (specifiers and variables) doubled so that the word arrives unchanged.
std::string unitWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out + "\"";
}

// An Environment= assignment: quoted, the quote and the backslash escaped
// and "%" doubled (specifiers); "$" is not expanded there.
std::string environmentAssignment(const std::string& name, const std::string& value) {
  std::string out = "\"" + name + "=";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back(c);
    out.push_back(c);
  }
  return out + "\"";
}

// A path systemd reads whole: only its specifiers ("%") need doubling.
std::string specifiersEscaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

bool hasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

[[noreturn]] void invalidDefinition(const std::string& why) {
  throw PlatformError(kServiceDomain, kInvalidDefinition,
                      "The login item definition cannot be used: " + why);
}

std::string stringMember(const foundation::JSONValue& dict, const char* key) {
  const auto* value = dict.member(key);
  return value && value->asString() ? *value->asString() : std::string();
}

// One word of a POSIX shell line: single-quoted, a quote in it closed,
// escaped and reopened.
std::string shellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether every launcher reads `path` alike inside double quotes in Exec:
// GLib unescapes \" \` \$ \\ there and reads "%%" as "%", while dex and
// openbox's runner take the text as it stands.
bool readAlikeQuoted(const std::string& path) { return path.find_first_of("\"`$\\%") == std::string::npos; }

// A value the POSIX shell and systemd's EnvironmentFile= both read back
// unchanged: double-quoted, with the four characters that are special
// inside double quotes in either one backslash-escaped.
std::string environmentValue(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '`' || c == '$') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool isVariableName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool isHidden(const std::string& entry) { return entry.find("\nHidden=true") != std::string::npos; }

}  // namespace

std::string environmentFileText(const std::string& heading,
                                const std::vector<std::pair<std::string, std::string>>& variables) {
  if (hasLineEnd(heading)) invalidDefinition("a value holds a line end");
  std::string text = heading.empty() ? std::string() : "# " + heading + "\n";
  for (const auto& [name, value] : variables) {
    if (!isVariableName(name)) invalidDefinition("\"" + name + "\" is not a variable name");
    if (hasLineEnd(value)) invalidDefinition("the value of " + name + " holds a line end");
    text += name + "=" + environmentValue(value) + "\n";
  }
  return text;
}

std::string autostartEntryText(const std::string& label, const fs::path& script) {
  if (hasLineEnd(label) || hasLineEnd(script.string())) invalidDefinition("a value holds a line end");
  // Launchers split and unescape Exec each their own way; the shell runs a
  // path they all read alike, any other from its folder (Path=, a key
  // without field codes), so that Exec holds no escape at all. The program
  // is the shell, not the script: systemd's autostart generator makes the
  // program the unit's, and systemd refuses one whose name holds a quote.
  std::string exec = "/bin/sh \"" + script.string() + "\"";
  if (!readAlikeQuoted(script.string())) {
    // The key file's escape for a backslash, the one character a value
    // cannot carry as it is.
    std::string folder;
    for (char c : script.parent_path().string()) folder += c == '\\' ? std::string("\\\\") : std::string(1, c);
    exec = "/bin/sh ./" + script.filename().string() + "\nPath=" + folder;
  }
  return "[Desktop Entry]\nType=Application\nName=" + label + "\nExec=" + exec +
         "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

std::string startScriptText(const std::vector<std::string>& arguments, const std::string& environmentFile) {
  if (arguments.empty() || arguments.front().empty()) invalidDefinition("no program to run");
  if (hasLineEnd(environmentFile)) invalidDefinition("a value holds a line end");
  std::string exec = "exec";
  for (const auto& word : arguments) {
    if (hasLineEnd(word)) invalidDefinition("a program argument holds a line end");
    exec += " " + shellWord(word);
  }
  // The session starts the entry without a service manager to read the
  // settings, so the script reads them (when the file is there); and it
  // runs the program in the home folder, as the user unit does, whichever
  // folder the launcher gave it.
  std::string text =
      "#!/bin/sh\n# What the autostart entry runs: the settings file, then the program. Each registration writes it "
      "again.\ncd 2>/dev/null\n";
  if (!environmentFile.empty()) {
    const std::string file = shellWord(environmentFile);
    text += "if [ -f " + file + " ]; then set -a; . " + file + "; set +a; fi\n";
  }
  return text + exec + "\n";
}

std::string userUnitText(const std::string& label, const std::vector<std::string>& arguments,
                         bool keepAlive, const std::string& standardOut,
                         const std::string& standardError, const std::string& environmentFile) {
  if (arguments.empty() || arguments.front().empty()) invalidDefinition("no program to run");
  if (hasLineEnd(label) || hasLineEnd(standardOut) || hasLineEnd(standardError) ||
      hasLineEnd(environmentFile))
    invalidDefinition("a value holds a line end");
  std::string exec;
  for (const auto& word : arguments) {
    if (hasLineEnd(word)) invalidDefinition("a program argument holds a line end");
    if (!exec.empty()) exec += ' ';
    exec += unitWord(word);
  }
  // A desktop service: started once the session has its display (the
  // session imports DISPLAY into the manager before it reaches
  // graphical-session.target) and stopped with the session, so that the
  // next login starts it afresh with that session's display.
  std::string text = "[Unit]\nDescription=" + label +
                     "\nPartOf=graphical-session.target\nAfter=graphical-session.target\n\n"
                     "[Service]\nExecStart=" +
                     exec + "\n";
  // The platform's service manager tells each of its jobs its label in
  // XPC_SERVICE_NAME; the agent reads it to know that a restart is the
  // manager's to do (it exits 75, and Restart= brings it back).
  text += "Environment=" + environmentAssignment("XPC_SERVICE_NAME", label) + "\n";
  // "-": the file is optional, so that one written later still counts.
  if (!environmentFile.empty()) text += "EnvironmentFile=-" + specifiersEscaped(environmentFile) + "\n";
  text += keepAlive ? "Restart=always\n" : "Restart=no\n";
  // The logs the manager creates are the user's alone.
  text += "UMask=0077\n";
  // "append:" takes the rest of the line as the path, unquoted.
  if (!standardOut.empty()) text += "StandardOutput=append:" + specifiersEscaped(standardOut) + "\n";
  if (!standardError.empty())
    text += "StandardError=append:" + specifiersEscaped(standardError) + "\n";
  text += "\n[Install]\nWantedBy=graphical-session.target\n";
  return text;
}

AgentService::AgentService(fs::path bundle, std::string plistName)
    : bundle_(std::move(bundle)), plistName_(std::move(plistName)) {}

fs::path AgentService::definitionPath() const {
  return bundle_ / "Contents" / "Library" / "LaunchAgents" / plistName_;
}

std::string AgentService::fileLabel() const {
  std::string label = plistName_;
  if (label.ends_with(".plist")) label.resize(label.size() - 6);
  return label;
}

std::string AgentService::unitName() const { return fileLabel() + ".service"; }

fs::path AgentService::unitPath() const {
  return foundation::paths::launchAgentsDirectory() / unitName();
}

fs::path AgentService::environmentFilePath() const {
  return foundation::paths::launchAgentsDirectory() / (fileLabel() + ".env");
}

fs::path AgentService::startScriptPath() const {
  return foundation::paths::launchAgentsDirectory() / (fileLabel() + ".start.sh");
}

fs::path AgentService::autostartPath() const {
  return foundation::paths::configDirectory() / "autostart" / (fileLabel() + ".desktop");
}

AgentService::Status AgentService::status() const {
  std::error_code ec;
  if (!fs::is_regular_file(definitionPath(), ec)) return Status::notFound;
  if (!managerReachable()) {
    if (!fs::is_regular_file(autostartPath(), ec)) return Status::notRegistered;
    std::string entry;
    try {
      entry = foundation::readFile(autostartPath());
    } catch (const foundation::Error&) {
      return Status::unknown;
    }
    return isHidden(entry) ? Status::notRegistered : Status::enabled;
  }
  const std::string answer = firstLine(systemctl({"is-enabled", unitName()}).output);
  if (answer == "enabled" || answer == "enabled-runtime") return Status::enabled;
  if (answer == "masked" || answer == "masked-runtime") return Status::requiresApproval;
  if (answer == "disabled" || answer == "not-found" || answer.empty() ||
      answer.find("No such file") != std::string::npos)
    return Status::notRegistered;
  return Status::unknown;
}

foundation::JSONValue AgentService::definition() const {
  std::error_code ec;
  if (!fs::is_regular_file(definitionPath(), ec))
    throw PlatformError(kServiceDomain, kInvalidDefinition,
                        "The login item definition is missing: " + definitionPath().string());
  foundation::JSONValue definition = readPropertyList(definitionPath());
  if (!definition.asObject()) invalidDefinition("it is not a dictionary");
  return definition;
}

std::vector<std::string> AgentService::programArguments(const foundation::JSONValue& definition) {
  std::vector<std::string> arguments;
  if (const auto* list = definition.member("ProgramArguments"); list && list->asArray())
    for (const auto& word : *list->asArray())
      if (word.asString()) arguments.push_back(*word.asString());
  return arguments;
}

std::string AgentService::registrationText(const foundation::JSONValue& definition, Route route) const {
  const std::string label = stringMember(definition, "Label");
  if (route == Route::autostartEntry) return autostartEntryText(label.empty() ? unitName() : label, startScriptPath());
  const auto* keepAlive = definition.member("KeepAlive");
  return userUnitText(label.empty() ? unitName() : label, programArguments(definition),
                      keepAlive && keepAlive->asBool() && *keepAlive->asBool(),
                      stringMember(definition, "StandardOutPath"),
                      stringMember(definition, "StandardErrorPath"), environmentFilePath().string());
}

std::string AgentService::startScript(const foundation::JSONValue& definition) const {
  return startScriptText(programArguments(definition), environmentFilePath().string());
}

bool AgentService::registrationCurrent() const {
  const Route now = route();
  try {
    const foundation::JSONValue definition = this->definition();
    if (now == Route::userUnit) return foundation::readFile(unitPath()) == registrationText(definition, now);
    return foundation::readFile(autostartPath()) == registrationText(definition, now) &&
           foundation::readFile(startScriptPath()) == startScript(definition);
  } catch (const foundation::Error&) {
    return false;  // registering again says what is wrong
  }
}

AgentService::Route AgentService::registerService() const {
  std::error_code ec;
  const foundation::JSONValue definition = this->definition();
  const auto* runAtLoad = definition.member("RunAtLoad");
  if (!managerReachable()) {
    // Both made before either is written: a definition they cannot carry
    // leaves the earlier pair as it was.
    const std::string script = startScript(definition), entry = registrationText(definition, Route::autostartEntry);
    foundation::writeFileAtomically(startScriptPath(), script, kStartScriptMode);
    foundation::writeFileAtomically(autostartPath(), entry);
    return Route::autostartEntry;
  }
  const std::string text = registrationText(definition, Route::userUnit);
  // The manager opens the logs but makes no folders: without them the agent
  // would never start.
  for (const char* key : {"StandardOutPath", "StandardErrorPath"})
    if (const fs::path folder = fs::path(stringMember(definition, key)).parent_path(); !folder.empty())
      foundation::createDirectories(folder, foundation::kPrivateFolderMode);
  foundation::writeFileAtomically(unitPath(), text);
  (void)systemctl({"daemon-reload"});
  // A masked unit is the user's block; it stays registered but waits for
  // the user to lift it, as a login item held for approval does.
  if (status() == Status::requiresApproval) return Route::userUnit;
  std::vector<std::string> enable{"enable"};
  if (runAtLoad && runAtLoad->asBool() && *runAtLoad->asBool()) enable.push_back("--now");
  enable.push_back(unitName());
  const SystemctlRun run = systemctl(enable);
  if (run.status != 0) {
    // Enabling may have linked the unit before starting it failed: unlink
    // it before the file goes, so that no link is left dangling.
    (void)systemctl({"disable", unitName()});
    fs::remove(unitPath(), ec);
    (void)systemctl({"daemon-reload"});
    throw PlatformError(kServiceDomain, kRefused,
                        "The login item could not be registered: " + failureLine(run.output));
  }
  return Route::userUnit;
}

AgentService::Route AgentService::route() const {
  return managerReachable() ? Route::userUnit : Route::autostartEntry;
}

void AgentService::unregister() const {
  std::error_code ec;
  const SystemctlRun run = systemctl({"disable", "--now", unitName()});
  if (run.unreachable()) {
    for (const fs::path& file : {autostartPath(), startScriptPath()})
      if (!fs::remove(file, ec) && ec) throw foundation::PlatformError::fromErrno(ec.value(), "remove", file.string());
    return;
  }
  if (run.status != 0)
    throw PlatformError(kServiceDomain, kRefused,
                        "The login item could not be unregistered: " + failureLine(run.output));
  fs::remove(unitPath(), ec);
  (void)systemctl({"daemon-reload"});
}

}  // namespace service
