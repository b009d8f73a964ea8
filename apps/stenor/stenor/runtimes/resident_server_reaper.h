#pragma once
// ResidentServerReaper: the registry of running resident children, by role.
// Once the first child is recorded, every recorded child receives SIGTERM
// when the agent exits or is ended by SIGTERM, SIGINT or SIGHUP (through
// posix::ChildReaper, which joins the process's signal hub). Process-wide;
// thread-safe.

#include <sys/types.h>

#include <map>
#include <string>

namespace stenor::ResidentServerReaper {

void record(const std::string& role, pid_t pid);
void remove(const std::string& role);
std::map<std::string, pid_t> entries();

}  // namespace stenor::ResidentServerReaper
