#include "stenor/shell/login_environment.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/text_trimming.h"
#include "service/agent_service.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/runtimes/runtime_catalog.h"

namespace stenor {

namespace {

constexpr const char* kHeading =
    "What the agent started at login runs with; restart it after a change. Registering again "
    "replaces the line of each variable its shell sets, removes the line of one it sets to the "
    "empty string, and keeps every other line.";

// Hand edits are short; a link to something endless is not read to its end.
constexpr std::size_t kReadLimit = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The variable a line assigns ("NAME=…", "export NAME=…", blanks around),
// with the position after its "="; none for a comment or anything else.
std::optional<std::pair<std::string, std::size_t>> assignment(const std::string& line) {
  std::size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  if (line.compare(at, 6, "export") == 0 && at + 6 < line.size() && isBlank(line[at + 6])) {
    at += 6;
    while (at < line.size() && isBlank(line[at])) ++at;
  }
  const std::size_t begin = at;
  while (at < line.size() && isNameCharacter(line[at])) ++at;
  if (at == begin || std::isdigit(static_cast<unsigned char>(line[begin]))) return std::nullopt;
  const std::string name = line.substr(begin, at - begin);
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at == line.size() || line[at] != '=') return std::nullopt;
  return std::pair(name, at + 1);
}

// A value as the shell reads it back: one quoted or bare word.
std::string unquoted(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  std::string out;
  if (at < text.size() && text[at] == '"') {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) ++at;
      out.push_back(text[at]);
    }
  } else if (at < text.size() && text[at] == '\'') {
    const std::size_t end = text.find('\'', at + 1);
    out = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  } else {
    out = foundation::trimmingWhitespaceAndNewlines(text.substr(at));
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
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

std::string mergedLoginEnvironment(const std::string& existing, const Environment& environment) {
  const auto variables = loginEnvironment(environment);
  std::string text = existing.empty() ? service::environmentFileText(kHeading, {}) : std::string();
  std::vector<std::string> placed;
  const auto setting = [&](const std::string& name) {
    return std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; });
  };
  for (const std::string& line : lines(existing)) {
    const auto assigned = assignment(line);
    const auto it = assigned ? setting(assigned->first) : variables.end();
    if (it == variables.end()) {
      text += line + "\n";
      continue;
    }
    // The first line of a variable takes the new value; later ones would
    // override it when the file is read, so they go.
    if (it->second.empty() || std::find(placed.begin(), placed.end(), it->first) != placed.end()) continue;
    text += service::environmentFileText("", {*it});
    placed.push_back(it->first);
  }
  for (const auto& variable : variables)
    if (!variable.second.empty() && std::find(placed.begin(), placed.end(), variable.first) == placed.end())
      text += service::environmentFileText("", {variable});
  return text;
}

LoginEnvironmentUpdate writeLoginEnvironment(const std::filesystem::path& file, const Environment& environment) {
  LoginEnvironmentUpdate update;
  const auto variables = loginEnvironment(environment);
  if (!variables.empty()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    const std::string existing = exists ? foundation::readRegularFile(file, kReadLimit) : std::string();
    foundation::writeFileAtomically(file, mergedLoginEnvironment(existing, environment),
                                    foundation::kPrivateFileMode);
    for (const auto& [name, value] : variables) (value.empty() ? update.removed : update.written).push_back(name);
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) update.file = file;
  return update;
}

Environment readLoginEnvironment(const std::filesystem::path& file) {
  Environment out;
  std::string text;
  try {
    text = foundation::readRegularFile(file, kReadLimit);
  } catch (const foundation::Error&) {
    return out;  // no file, or none that can be read: it sets nothing
  }
  for (const std::string& line : lines(text))
    if (const auto assigned = assignment(line)) out[assigned->first] = unquoted(line.substr(assigned->second));
  return out;
}

std::optional<std::string> missingSpeechCommand(const std::filesystem::path& file,
                                                const std::optional<std::filesystem::path>& statusDir,
                                                const std::optional<std::filesystem::path>& storeDB,
                                                const std::filesystem::path& agent) {
  const Environment environment = readLoginEnvironment(file);
  // The agent's own order: the file's command first, else the catalogue's.
  if (auto it = environment.find("VANTLE_STENOR_ASR_COMMAND");
      it != environment.end() && !foundation::trimmingWhitespaceAndNewlines(it->second).empty())
    return std::nullopt;
  if (const auto preset = loadRuntimePreset(statusDir))
    if (RuntimeCatalog::asrCommand(preset->selection, RuntimeBinaries::discover(storeDB, environment, agent)))
      return std::nullopt;
  return "the agent will not dictate: no speech command is set in " + file.string();
}

}  // namespace stenor
