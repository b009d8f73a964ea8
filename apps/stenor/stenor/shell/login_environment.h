#pragma once
// The settings an agent started at login runs with: the runtimes'
// environment variables (speech and cleanup commands with their model and
// runtime ids, the llama-server and aurelo programs, the inference
// provider state, the resident cleanup switch) as they are where the route
// is registered, kept in an owner-only environment file that the user unit
// and the autostart entry read when they start the agent. The user changes
// them later by editing that file, or by registering again with other
// values set, and then restarting the agent. A registration merges: a
// variable the registering shell sets replaces its line, one it sets to
// the empty string removes its line, and every other line (hand edits and
// comments) stays as it is.
//
// Run on the main thread by the commands that write a login route.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stenor/foundation/default_locations.h"

namespace stenor {

// The variables carried, in the order the file lists them.
const std::vector<std::string>& loginEnvironmentNames();

// Those of them that `environment` sets (an empty value counts as set).
std::vector<std::pair<std::string, std::string>> loginEnvironment(const Environment& environment);

// What writeLoginEnvironment did.
struct LoginEnvironmentUpdate {
  std::optional<std::filesystem::path> file;  // the file, when it is there afterwards
  std::vector<std::string> written;           // names whose line now holds the shell's value
  std::vector<std::string> removed;           // names the shell set empty, whose line went
};

// `existing` (an environment file's text, empty for none) with the
// variables `environment` sets merged in as the header says; a new file
// starts with a heading. Throws foundation::PlatformError for a value that
// holds a line end.
std::string mergedLoginEnvironment(const std::string& existing, const Environment& environment);

// Merges the variables `environment` sets into `file` (written 0600) when
// it sets any; otherwise leaves the file as it is. Throws
// foundation::PlatformError when it cannot be read or written or a value
// holds a line end.
LoginEnvironmentUpdate writeLoginEnvironment(const std::filesystem::path& file, const Environment& environment);

// The variables an environment file sets, values read back as the shell
// reads them (double quotes with backslash escapes, single quotes, or a
// bare word); empty when the file cannot be read.
Environment readLoginEnvironment(const std::filesystem::path& file);

// "the agent will not dictate: no speech command is set in <file>" when
// neither `file` nor the catalogue entry of the model selected in
// `statusDir` (found with the programs beside `agent`) gives the agent a
// speech command; none otherwise.
std::optional<std::string> missingSpeechCommand(const std::filesystem::path& file,
                                                const std::optional<std::filesystem::path>& statusDir,
                                                const std::optional<std::filesystem::path>& storeDB,
                                                const std::filesystem::path& agent);

}  // namespace stenor
