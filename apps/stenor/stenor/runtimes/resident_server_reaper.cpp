/*
 * Files each role in the process-wide posix::ChildReaper under a common prefix, which tells
 * resident children from other entries there, and strips that prefix again when listing them, so
 * callers see plain roles.
 */
#include "stenor/runtimes/resident_server_reaper.h"

#include "posix/child_reaper.h"

namespace stenor::ResidentServerReaper {
namespace {

const std::string kPrefix = "resident-";

}  // namespace

void record(const std::string& role, pid_t pid) { posix::ChildReaper::shared().record(kPrefix + role, pid); }

void remove(const std::string& role) { posix::ChildReaper::shared().remove(kPrefix + role); }

std::map<std::string, pid_t> entries() {
  std::map<std::string, pid_t> out;
  for (const auto& [key, pid] : posix::ChildReaper::shared().entries())
    if (key.rfind(kPrefix, 0) == 0) out.emplace(key.substr(kPrefix.size()), pid);
  return out;
}

}  // namespace stenor::ResidentServerReaper
