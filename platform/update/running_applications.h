#pragma once
// The running programs of an application bundle: this user's processes
// whose executable lies in a bundle (service::bundleOfExecutable), found by
// the bundle's identifier or by the bundle itself. Several copies of one
// bundle may be installed (or unpacked by tests) under one identifier;
// ending programs goes by the bundle, so one copy never ends another's.
// Reads /proc on every call; safe from any thread.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace update {

std::vector<pid_t> runningApplications(const std::string& bundleIdentifier);

// The programs whose executable lies in the bundle at `bundle`.
std::vector<pid_t> runningPrograms(const std::filesystem::path& bundle);

// Asks each program of the bundle at `bundle` except `except` to terminate
// (SIGTERM); a process that is already gone is skipped.
void terminatePrograms(const std::filesystem::path& bundle, pid_t except);

}  // namespace update
