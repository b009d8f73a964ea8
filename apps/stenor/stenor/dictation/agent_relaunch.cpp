/*
 * Ends the running agent and arranges for the next one. The reason is recorded and reported first,
 * because nothing runs after the exit; then the environment decides between leaving the restart to
 * the service manager and spawning a successor. The successor gets this process's executable,
 * arguments and environment, plus a wait setting.
 */
#include "stenor/dictation/agent_relaunch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "posix/child_process.h"
#include "stenor/foundation/status_events.h"

namespace stenor {
namespace {

fs::path ownExecutable(const std::vector<std::string>& commandLine) {
  std::error_code error;
  // The link names the running binary whatever the working directory or the program name; the
  // first argument is only the fallback, made absolute against the current directory.
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (!error) return path;
  return commandLine.empty() ? fs::path() : fs::absolute(commandLine.front(), error);
}

// Threads of the agent may still run; static destructors must not race them.
[[noreturn]] void exitNow(int status) {
  // _exit skips the flushing of stdio buffers that exit would do, so buffered output would be lost
  // without this.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

std::optional<SuccessorLaunch> successorLaunch(const std::map<std::string, std::string>& environment,
                                               const fs::path& executable,
                                               const std::vector<std::string>& commandLine) {
  const auto service = environment.find("XPC_SERVICE_NAME");
  if (service != environment.end() && service->second == "io.quorb.vantle.stenor") return std::nullopt;
  SuccessorLaunch launch{executable, {}, environment};
  // The check for an empty list keeps begin() + 1 within range.
  if (!commandLine.empty()) launch.arguments.assign(commandLine.begin() + 1, commandLine.end());
  launch.environment["VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS"] = "15";
  return launch;
}

std::vector<std::string> currentCommandLine() {
  std::vector<std::string> out;
  std::string text;
  try {
    text = foundation::readFile("/proc/self/cmdline");
  } catch (const foundation::Error&) {
    return out;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    // Each argument ends in a NUL: "agent\0--x\0" gives "agent" from 0 to 5, then "--x" from 6 to
    // 9, and start becomes 10, the size, which ends the loop. Two NULs in a row give an empty
    // argument, which is kept.
    const std::size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void relaunchVantleAgent(const std::string& reason, const std::map<std::string, std::string>& environment,
                         HotkeyHealthMonitor& monitor) {
  monitor.recordExit("restart: " + reason, std::chrono::system_clock::now());
  try {
    emitStatus("agent-restart", "Vantle restarted itself: " + reason + ".", monitor.statusDir(), newSessionId());
  } catch (const foundation::Error&) {
    // The restart goes ahead without its status event.
  }
  const auto commandLine = currentCommandLine();
  const auto launch = successorLaunch(environment, ownExecutable(commandLine), commandLine);
  if (!launch) exitNow(kServiceManagerRestartStatus);
  std::vector<std::string> variables;
  for (const auto& [name, value] : launch->environment) variables.push_back(name + "=" + value);
  try {
    // Not waited for: the successor outlives this process.
    posix::ChildProcess::spawn(launch->executable, launch->arguments, {.environment = variables});
  } catch (const foundation::Error&) {
    // Exiting anyway: the user restarts the agent, as after a quit.
  }
  exitNow(0);
}

}  // namespace stenor
