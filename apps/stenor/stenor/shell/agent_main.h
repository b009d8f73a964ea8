#pragma once
// The top level of the `stenor` program: parse the command line into one
// Command, run that command's handler on the main thread, print what the
// command prints, and pick the exit status.
//
//   success, and a second agent started while one runs   0
//   a handler failure, a login-item or uninstall report
//   whose `ok` is false, a malformed command line          1
//
// Failures are one line on standard error: "stenor failed: " and the error's
// description, or "stenor: already running for " and the socket path.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

namespace stenor {

// The subtype of the application-defined event that wakes the service loop
// while it waits for events; poster and receiver share this one value.
inline constexpr std::int16_t socketWakeSubtype = 30305;

// The text `stenor help` prints, without its final newline.
std::string_view usageText();

// Runs one command line (argv[0] is the program's own path) and returns the
// exit status for main to end the process with.
int agentMain(int argc, char** argv);

// Writes the failure line of `error` to `err` and returns the exit status.
int reportFailure(const std::exception_ptr& error, std::FILE* err);

}  // namespace stenor
