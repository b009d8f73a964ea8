#include "update/running_applications.h"

#include <signal.h>

#include <charconv>
#include <filesystem>

#include "posix/process_info.h"
#include "service/main_bundle.h"

namespace update {

namespace fs = std::filesystem;

std::vector<pid_t> runningApplications(const std::string& bundleIdentifier) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    pid_t pid = 0;
    const auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || rest != name.data() + name.size()) continue;
    // A process that ended meanwhile, or one we may not inspect, is no match.
    const auto executable = posix::executablePath(pid);
    if (!executable) continue;
    if (service::bundleOfExecutable(*executable).identifier == bundleIdentifier) out.push_back(pid);
  }
  return out;
}

void terminateApplications(const std::string& bundleIdentifier, pid_t except) {
  for (pid_t pid : runningApplications(bundleIdentifier))
    if (pid != except) ::kill(pid, SIGTERM);
}

}  // namespace update
