/*
 * Each request runs pactl as a child process. A module's life is tied to an object by keeping the
 * index that load-module prints and passing it back to unload-module.
 */
#include "support/pulse_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace support {

std::optional<std::string> testPulseServer() {
  const char* server = std::getenv("VANTLE_TEST_PULSE_SERVER");
  // A variable that is set but empty counts as unset.
  if (!server || !*server) return std::nullopt;
  return std::string(server);
}

std::string pactl(const std::string& server, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/pactl", "--server=" + server};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = Child(argv).wait();
  // EXPECT records the failure and goes on, so the output is still returned.
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  std::string out = result.standardOutput;
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return out;
}

std::string pulseDeviceName(const std::string& prefix, const std::string& tag) {
  return prefix + "_" + std::to_string(::getpid()) + "_" + tag;
}

PulseModule::PulseModule(std::string server, const std::string& module, const std::vector<std::string>& arguments)
    : server_(std::move(server)) {
  std::vector<std::string> load = {"load-module", module};
  load.insert(load.end(), arguments.begin(), arguments.end());
  index_ = pactl(server_, load);
}

PulseModule::~PulseModule() { unload(); }

void PulseModule::unload() {
  // An empty index means nothing is loaded; clearing it makes a second unload(), or the destructor
  // after one, do nothing.
  if (!index_.empty()) pactl(server_, {"unload-module", index_});
  index_.clear();
}

}  // namespace support
