#pragma once
// The one table of outside programs: a tool's name maps to an absolute path.
// Programs are never looked up on PATH (a login shell would read the user's
// profile); tests override an entry with setToolPath(), or, for a child
// process, with the environment variable VANTLE_TOOL_<NAME> (name upper-cased,
// "-" as "_"). Thread-safe; the table is process-wide.

#include <filesystem>
#include <string>

namespace foundation {

// The path of `name`: an override, else the environment, else the default
// ("secret-tool" → /usr/bin/secret-tool, "zsh" → /bin/zsh, ...), else /usr/bin/<name>.
std::filesystem::path toolPath(const std::string& name);

// Replaces the entry for `name`; an empty path restores the default.
void setToolPath(const std::string& name, const std::filesystem::path& path);

}  // namespace foundation
