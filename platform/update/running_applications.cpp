#include "update/running_applications.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <functional>

#include "posix/process_info.h"
#include "service/main_bundle.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// This user's processes whose bundle `matches`. Another user's programs are
// never ours to report or end, whatever bundle they run from.
std::vector<pid_t> processesWhere(const std::function<bool(const service::MainBundle&)>& matches) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    pid_t pid = 0;
    const auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || rest != name.data() + name.size()) continue;
    struct stat st {};
    if (::stat(entry->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    // A process that ended meanwhile, or one we may not inspect, is no match.
    const auto executable = posix::executablePath(pid);
    if (!executable) continue;
    if (matches(service::bundleOfExecutable(*executable))) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<pid_t> runningApplications(const std::string& bundleIdentifier) {
  return processesWhere([&](const service::MainBundle& bundle) { return bundle.identifier == bundleIdentifier; });
}

std::vector<pid_t> runningPrograms(const fs::path& bundle) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(bundle, ec);
  return processesWhere([&](const service::MainBundle& found) { return !ec && found.url == wanted; });
}

void terminatePrograms(const fs::path& bundle, pid_t except) {
  for (pid_t pid : runningPrograms(bundle))
    if (pid != except) ::kill(pid, SIGTERM);
}

}  // namespace update
