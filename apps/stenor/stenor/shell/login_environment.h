#pragma once
// The settings an agent started at login runs with: the runtimes'
// environment variables (speech and cleanup commands with their model and
// runtime ids, the llama-server and aurelo programs, the inference
// provider state, the resident cleanup switch) as they are where the route
// is registered, kept in an owner-only environment file that the user unit
// and the autostart entry read when they start the agent. The user changes
// them later by editing that file, or by registering again with other
// values set, and then restarting the agent.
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

// Writes `file` (0600) from `environment` when it sets any of the
// variables; otherwise leaves the file as it is, so that settings written
// by hand or at an earlier registration stay. Returns the file when it is
// there afterwards. Throws foundation::PlatformError when it cannot be
// written or a value holds a line end.
std::optional<std::filesystem::path> writeLoginEnvironment(const std::filesystem::path& file,
                                                           const Environment& environment);

}  // namespace stenor
