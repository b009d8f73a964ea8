// Needs a sound server: VANTLE_TEST_PULSE_SERVER names one. Each test adds
// input devices of its own (null sources named after the process id) with
// pactl and removes them again, so tests sharing the server do not meet.
#include "audio/pulse_devices.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "support/pulse_server.h"
#include "support/wait_until.h"

namespace audio {
namespace {

using support::waitUntil;

// A null source, an input device with nothing behind it, for a test's lifetime.
class NullSource {
 public:
  NullSource(const std::string& server, const std::string& tag, const std::string& description)
      : name_(support::pulseDeviceName("vantle_mic", tag)),
        module_(server, "module-null-source", {"source_name=" + name_, "description=\"" + description + "\""}) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  support::PulseModule module_;
};

const PulseSourceInfo* find(const PulseSourceList& list, const std::string& name) {
  for (const auto& source : list.sources)
    if (source.name == name) return &source;
  return nullptr;
}

TEST(PulseDevicesTest, ListsSourcesWithTheirNamesAndMarksMonitors) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  NullSource desk(*server, "desk", "Desk Mic");
  const PulseSourceList list = listPulseSources(*server);

  const PulseSourceInfo* mic = find(list, desk.name());
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->description, "Desk Mic");
  EXPECT_FALSE(mic->monitorOfSink);
  // The null sink of the test server is heard through its monitor, which is no microphone.
  const PulseSourceInfo* monitor = find(list, "vantle_test.monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->monitorOfSink);
  EXPECT_NE(mic->index, monitor->index);
  ASSERT_TRUE(list.defaultSourceName);
  EXPECT_TRUE(find(list, *list.defaultSourceName));
}

TEST(PulseDevicesTest, MonitorReportsSourcesComingAndGoing) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  std::atomic<int> changes{0};
  PulseDeviceMonitor monitor([&] { ++changes; }, *server);
  auto headset = std::make_unique<NullSource>(*server, "headset", "Headset");
  waitUntil([&] { return changes.load() > 0; });
  const int afterAdding = changes.load();
  headset.reset();
  waitUntil([&] { return changes.load() > afterAdding; });
}

TEST(PulseDevicesTest, UnreachableServerIsAnError) {
  EXPECT_THROW(listPulseSources(std::string("unix:/nonexistent/pulse/native")), foundation::PlatformError);
  EXPECT_THROW(PulseDeviceMonitor([] {}, std::string("unix:/nonexistent/pulse/native")), foundation::PlatformError);
}

}  // namespace
}  // namespace audio
