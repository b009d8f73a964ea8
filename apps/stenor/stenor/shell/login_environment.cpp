#include "stenor/shell/login_environment.h"

#include <algorithm>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/text_trimming.h"
#include "service/agent_service.h"
#include "service/environment_file.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/runtimes/runtime_catalog.h"
#include "stenor/runtimes/runtime_commands.h"

namespace stenor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeading =
    "What the agent started at login runs with; restart it after a change. Registering again "
    "replaces the line of each variable its shell sets, removes the line of one it sets to the "
    "empty string, and keeps every other line.";

// Hand edits are short; a link to something endless is not read to its end.
constexpr std::size_t kReadLimit = 1 << 20;

// The variables without which the agent does not dictate at all.
constexpr const char* kCommand = "VANTLE_STENOR_ASR_COMMAND";
constexpr const char* kModelId = "VANTLE_STENOR_ASR_MODEL_ID";
constexpr const char* kRuntimeId = "VANTLE_STENOR_ASR_RUNTIME_ID";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// The file a link there points to (the link's own folder resolving a
// relative one), so that a dotfiles link stays; `file` itself otherwise.
fs::path writtenFile(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  // A bound, as the system's own: a loop of links is written as the link.
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return fs::is_symlink(target, ec) ? file : target;
}

// Throws when a line written after the file's last value would join it.
void requireFinished(const service::EnvironmentFileReading& reading, const fs::path& file) {
  if (!reading.unfinished) return;
  const std::string where = file.string() + " line " + std::to_string(reading.assignments.back().firstLine) + ": ";
  throw foundation::PlatformError(
      foundation::domains::kSystem, foundation::codes::kFileReadCorruptFile,
      where + (*reading.unfinished == service::EnvironmentFileReading::Unfinished::openQuote
                   ? "the value's quote is still open at the end of the file"
                   : "the value continues past the end of the file"));
}

// `existing` with `variables` merged in as the header says, noting in
// `update` which were written and which removed.
std::string mergedLoginEnvironment(const std::string& existing, const service::EnvironmentFileReading& reading,
                                   const std::vector<std::pair<std::string, std::string>>& variables,
                                   LoginEnvironmentUpdate& update) {
  const std::vector<std::string> text = lines(existing);
  // Each line's assignment of a variable the shell sets, if it has one.
  std::vector<const service::EnvironmentAssignment*> owner(text.size(), nullptr);
  const auto setting = [&](const std::string& name) {
    return std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; });
  };
  for (const auto& assignment : reading.assignments)
    if (setting(assignment.name) != variables.end())
      for (std::size_t line = assignment.firstLine; line <= assignment.lastLine && line <= text.size(); ++line)
        owner[line - 1] = &assignment;
  std::string out = existing.empty() ? service::environmentFileText(kHeading, {}) : std::string();
  std::vector<std::string> placed;
  const auto isPlaced = [&](const std::string& name) {
    return std::find(placed.begin(), placed.end(), name) != placed.end();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const service::EnvironmentAssignment* assignment = owner[i];
    if (!assignment) {
      out += text[i] + "\n";
      continue;
    }
    // The first line of a variable's first assignment takes the new value;
    // the lines it continues onto and later assignments of it (which would
    // override it when the file is read) go.
    const auto variable = *setting(assignment->name);
    if (i + 1 != assignment->firstLine || variable.second.empty() || isPlaced(variable.first)) continue;
    out += service::environmentFileText("", {variable});
    placed.push_back(variable.first);
  }
  for (const auto& variable : variables) {
    if (!variable.second.empty()) {
      if (!isPlaced(variable.first)) out += service::environmentFileText("", {variable});
      update.written.push_back(variable.first);
    } else if (std::any_of(reading.assignments.begin(), reading.assignments.end(),
                           [&](const auto& a) { return a.name == variable.first; })) {
      update.removed.push_back(variable.first);
    }
  }
  return out;
}

service::EnvironmentFileReading readingOf(const fs::path& file) {
  try {
    return service::readEnvironmentFile(foundation::readRegularFile(file, kReadLimit));
  } catch (const foundation::Error&) {
    return {};  // no file, or none that can be read: it sets nothing
  }
}

bool given(const std::optional<std::string>& value) {
  return value && !foundation::trimmingWhitespaceAndNewlines(*value).empty();
}

}  // namespace

const std::vector<std::string>& loginEnvironmentNames() {
  static const std::vector<std::string> names{
      "VANTLE_STENOR_ASR_COMMAND",     "VANTLE_STENOR_ASR_MODEL_ID",
      "VANTLE_STENOR_ASR_RUNTIME_ID",  "VANTLE_STENOR_ASR_FAMILY",
      "VANTLE_STENOR_ASR_ARTIFACT",    "VANTLE_STENOR_CLEANUP_COMMAND",
      "VANTLE_STENOR_CLEANUP_MODEL_ID", "VANTLE_STENOR_LLAMA_SERVER",
      "VANTLE_STENOR_AURELO_BINARY",   "VANTLE_STENOR_INFERENCE_PROVIDER_STATE",
      "VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP",
  };
  return names;
}

std::vector<std::pair<std::string, std::string>> loginEnvironment(const Environment& environment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : loginEnvironmentNames())
    if (auto it = environment.find(name); it != environment.end()) out.emplace_back(name, it->second);
  return out;
}

LoginEnvironmentUpdate writeLoginEnvironment(const fs::path& file, const Environment& environment) {
  LoginEnvironmentUpdate update;
  const auto variables = loginEnvironment(environment);
  std::error_code ec;
  // Read whenever it is there: a value left unfinished would fail the
  // shell's reading of it at the next login even if nothing is merged.
  const std::string existing = fs::exists(file, ec) ? foundation::readRegularFile(file, kReadLimit) : std::string();
  const service::EnvironmentFileReading reading = service::readEnvironmentFile(existing);
  requireFinished(reading, file);
  if (!variables.empty())
    foundation::writeFileAtomically(writtenFile(file), mergedLoginEnvironment(existing, reading, variables, update),
                                    foundation::kPrivateFileMode);
  if (fs::is_regular_file(file, ec)) update.file = file;
  return update;
}

std::vector<std::string> loginEnvironmentWarnings(const fs::path& file, const std::optional<fs::path>& statusDir,
                                                  const std::optional<fs::path>& storeDB, const fs::path& agent) {
  std::vector<std::string> causes;
  const service::EnvironmentFileReading reading = readingOf(file);
  for (const auto& assignment : reading.assignments)
    if (assignment.exported && assignment.name.starts_with("VANTLE_STENOR_"))
      causes.push_back(file.string() + " line " + std::to_string(assignment.firstLine) +
                       ": systemd ignores 'export' lines; write " + assignment.name + "=value");
  // The agent's own choice: the file's command with its ids, else the
  // selected model's catalogue entry; an id the command lacks comes from
  // the selection. An id the file sets counts even without a command, which
  // is missed then in its own right.
  const Environment environment = reading.variables();
  std::optional<RuntimeModelSelection> selection;
  if (const auto preset = loadRuntimePreset(statusDir)) selection = preset->selection;
  const auto speech =
      resolvedASRCommand(selection, RuntimeBinaries::discover(storeDB, environment, agent), environment);
  const ResolvedASRIdentity identity = resolvedASRIdentity(speech, selection);
  const auto inFile = [&](const char* name) {
    const auto it = environment.find(name);
    return it != environment.end() && given(it->second);
  };
  for (const auto& [name, present] : {std::pair(kCommand, speech.has_value()),
                                      std::pair(kModelId, given(identity.modelId) || inFile(kModelId)),
                                      std::pair(kRuntimeId, given(identity.runtimeId) || inFile(kRuntimeId))})
    if (!present) causes.push_back("the agent will not dictate: " + std::string(name) + " is not set in " + file.string());
  return causes;
}

std::optional<std::string> joinedWarnings(const std::vector<std::string>& causes) {
  if (causes.empty()) return std::nullopt;
  std::string out;
  for (const std::string& cause : causes) out += (out.empty() ? "" : "; ") + cause;
  return out;
}

}  // namespace stenor
