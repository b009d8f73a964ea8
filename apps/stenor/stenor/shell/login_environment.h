#pragma once
// The settings an agent started at login runs with: the runtimes'
// environment variables (speech and cleanup commands with their model and
// runtime ids, the llama-server and aurelo programs, the inference
// provider state, the resident cleanup switch) as they are where the route
// is registered, kept in an owner-only environment file that the user unit
// and the autostart entry read when they start the agent. The user changes
// them later by editing that file, or by registering again with other
// values set, and then restarting the agent. A registration merges: a
// variable the registering shell sets replaces its line (the whole of a
// value continued onto further lines, an "export" line of it too), one it
// sets to the empty string removes its lines, and every other line (hand
// edits and comments) stays as it is. The file is read as systemd reads it
// (service/environment_file.h), which the shell's "." reads alike but for
// the "export" lines systemd skips. A file kept as a link stays one: the
// file it points to gets the text.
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
  std::vector<std::string> removed;           // names the shell set empty, whose lines went
};

// Merges the variables `environment` sets into `file` (written 0600) when
// it sets any; otherwise leaves the file as it is, read still. Throws
// foundation::PlatformError, with the file unchanged, when it cannot be
// read or written, a value holds a line end, or the file's last value is
// unfinished (its quote still open at the end, or continued past it),
// naming the file and that value's line.
LoginEnvironmentUpdate writeLoginEnvironment(const std::filesystem::path& file, const Environment& environment);

// Why the agent started with `file` (read as systemd reads it, nothing
// when it cannot be read) would not dictate, one text per cause:
// "<file> line N: systemd ignores 'export' lines; write NAME=value" for
// each export line of a VANTLE_STENOR_ variable, then "the agent will not
// dictate: NAME is not set in <file>" for each of the speech command and
// its model and runtime ids that neither the file nor the catalogue entry
// of the model selected in `statusDir` (found with the programs beside
// `agent`) gives.
std::vector<std::string> loginEnvironmentWarnings(const std::filesystem::path& file,
                                                  const std::optional<std::filesystem::path>& statusDir,
                                                  const std::optional<std::filesystem::path>& storeDB,
                                                  const std::filesystem::path& agent);

// The causes joined with "; " into the one "warning" of a report; none
// when there are none.
std::optional<std::string> joinedWarnings(const std::vector<std::string>& causes);

}  // namespace stenor
