#pragma once
// The test sound server: VANTLE_TEST_PULSE_SERVER names a user-mode
// PulseAudio (wt-test and scripts/test start one). Tests that share it keep
// to devices of their own, loaded as modules named after the process id, so
// they never hear each other.
//
//   const auto server = support::testPulseServer();
//   if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
//   support::PulseModule sink(*server, "module-null-sink", {"sink_name=" + name});

#include <optional>
#include <string>
#include <vector>

namespace support {

std::optional<std::string> testPulseServer();

// Runs pactl against `server`; its standard output without line breaks.
// A failing pactl fails the test.
std::string pactl(const std::string& server, const std::vector<std::string>& arguments);

// A name for a device of this test process: "<prefix>_<pid>_<tag>".
std::string pulseDeviceName(const std::string& prefix, const std::string& tag);

// A module of the server, loaded for the object's lifetime (or until unload()).
class PulseModule {
 public:
  PulseModule(std::string server, const std::string& module, const std::vector<std::string>& arguments);
  ~PulseModule();
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  void unload();

 private:
  std::string server_;
  std::string index_;
};

}  // namespace support
