#pragma once
// The running programs of an application bundle, found by identifier: every
// process whose executable lies in a bundle (service::bundleOfExecutable)
// with that CFBundleIdentifier. Reads /proc on every call; safe from any
// thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace update {

std::vector<pid_t> runningApplications(const std::string& bundleIdentifier);

// Asks each of them except `except` to terminate (SIGTERM); a process that
// is already gone is skipped.
void terminateApplications(const std::string& bundleIdentifier, pid_t except);

}  // namespace update
