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

// One word of an autostart Exec line: quoted, with the double quote, the
// backquote, "$" and the backslash escaped and "%" doubled (field codes);
// then every backslash doubled once more, since the entry's string values
// are unescaped before Exec is split.
std::string autostartWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted += "\"";
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

constexpr const char* kReadEnvironmentFile =
    "if [ -f \"$0\" ]; then set -a; . \"$0\"; set +a; fi; exec \"$@\"";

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

std::string autostartEntryText(const std::string& label, const std::vector<std::string>& arguments,
                               const std::string& environmentFile) {
  if (arguments.empty() || arguments.front().empty()) invalidDefinition("no program to run");
  if (hasLineEnd(label) || hasLineEnd(environmentFile)) invalidDefinition("a value holds a line end");
  std::vector<std::string> words;
  // The session starts the entry without a service manager to read the
  // environment file, so a fixed shell line reads it (when it is there)
  // and then runs the program; the file's path and the program arrive as
  // the shell's arguments, never as part of its line.
  if (!environmentFile.empty())
    words = {"/bin/sh", "-c", kReadEnvironmentFile, environmentFile};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::string exec;
  for (const auto& word : words) {
    if (hasLineEnd(word)) invalidDefinition("a program argument holds a line end");
    if (!exec.empty()) exec += ' ';
    exec += autostartWord(word);
  }
  return "[Desktop Entry]\nType=Application\nName=" + label + "\nExec=" + exec +
         "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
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

std::string AgentService::registrationText(const foundation::JSONValue& definition, Route route) const {
  std::vector<std::string> arguments;
  if (const auto* list = definition.member("ProgramArguments"); list && list->asArray())
    for (const auto& word : *list->asArray())
      if (word.asString()) arguments.push_back(*word.asString());
  const auto* keepAlive = definition.member("KeepAlive");
  const std::string label = stringMember(definition, "Label");
  const std::string environment = environmentFilePath().string();
  if (route == Route::autostartEntry)
    return autostartEntryText(label.empty() ? unitName() : label, arguments, environment);
  return userUnitText(label.empty() ? unitName() : label, arguments,
                      keepAlive && keepAlive->asBool() && *keepAlive->asBool(),
                      stringMember(definition, "StandardOutPath"),
                      stringMember(definition, "StandardErrorPath"), environment);
}

bool AgentService::registrationCurrent() const {
  const Route now = route();
  const fs::path file = now == Route::userUnit ? unitPath() : autostartPath();
  try {
    return foundation::readFile(file) == registrationText(definition(), now);
  } catch (const foundation::Error&) {
    return false;  // registering again says what is wrong
  }
}

AgentService::Registration AgentService::registerService() const {
  std::error_code ec;
  const foundation::JSONValue definition = this->definition();
  const auto* runAtLoad = definition.member("RunAtLoad");
  if (!managerReachable()) {
    foundation::writeFileAtomically(autostartPath(), registrationText(definition, Route::autostartEntry));
    return {Route::autostartEntry, autostartPath()};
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
  if (status() == Status::requiresApproval) return {Route::userUnit, unitPath()};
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
  return {Route::userUnit, unitPath()};
}

AgentService::Route AgentService::route() const {
  return managerReachable() ? Route::userUnit : Route::autostartEntry;
}

void AgentService::unregister() const {
  std::error_code ec;
  const SystemctlRun run = systemctl({"disable", "--now", unitName()});
  if (run.unreachable()) {
    if (!fs::remove(autostartPath(), ec) && ec)
      throw foundation::PlatformError::fromErrno(ec.value(), "remove", autostartPath().string());
    return;
  }
  if (run.status != 0)
    throw PlatformError(kServiceDomain, kRefused,
                        "The login item could not be unregistered: " + failureLine(run.output));
  fs::remove(unitPath(), ec);
  (void)systemctl({"daemon-reload"});
}

}  // namespace service
