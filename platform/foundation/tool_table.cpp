/*
 * Resolves a tool's name to the path of its program. An override set in the process wins, then an
 * environment variable, then the built-in table, then /usr/bin. The result is not checked for
 * existence.
 */
#include "foundation/tool_table.h"

#include <cctype>
#include <map>
#include <mutex>

#include "foundation/paths.h"

namespace foundation {
namespace {

// Guards the overrides table; the defaults are constant after their first use and need no lock.
std::mutex& tableMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::filesystem::path>& overrides() {
  static std::map<std::string, std::filesystem::path> table;
  return table;
}

const std::map<std::string, std::filesystem::path>& defaults() {
  static const std::map<std::string, std::filesystem::path> table = {
      {"zsh", "/bin/zsh"},
      {"secret-tool", "/usr/bin/secret-tool"},
      {"espeak-ng", "/usr/bin/espeak-ng"},
      {"systemctl", "/usr/bin/systemctl"},
      {"sox", "/usr/bin/sox"},
  };
  return table;
}

// "secret-tool" becomes VANTLE_TOOL_SECRET_TOOL, since shells do not allow a hyphen in variable
// names.
std::string environmentName(const std::string& name) {
  std::string out = "VANTLE_TOOL_";
  for (char c : name) out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

std::filesystem::path toolPath(const std::string& name) {
  {
    std::lock_guard lock(tableMutex());
    // The path is copied out before the lock is released, so a later setToolPath cannot affect it.
    if (auto it = overrides().find(name); it != overrides().end()) return it->second;
  }
  if (auto fromEnvironment = paths::environment(environmentName(name).c_str())) return *fromEnvironment;
  if (auto it = defaults().find(name); it != defaults().end()) return it->second;
  return std::filesystem::path("/usr/bin") / name;
}

void setToolPath(const std::string& name, const std::filesystem::path& path) {
  std::lock_guard lock(tableMutex());
  // An empty path removes the override, so toolPath goes back to the environment and defaults.
  if (path.empty()) overrides().erase(name);
  else overrides()[name] = path;
}

}  // namespace foundation
