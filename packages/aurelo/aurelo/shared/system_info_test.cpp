/*
 * Checks the host line, the memory readings and the write-once log line. Most tests build a small
 * tree of host files under a temporary home and point a reader at it, so the expected text is
 * exact; one test reads the real machine and checks only loose facts. Log output is caught by a
 * capture sink that is installed before the reporter is called.
 */
#include "aurelo/shared/system_info.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

class SystemInfoTest : public support::TempHomeTest {
 protected:
  // Writes the tree and returns its root for a HostReader. The two flags leave out the CPU's model
  // name and the machine's model, the two sources that the chip text tries in turn.
  std::filesystem::path fixture(bool withCPUName, bool withModel) {
    const auto root = tempHome.root() / "host";
    support::writeText(root / "proc/cpuinfo",
                       withCPUName ? "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Test CPU @ 2.00GHz\n"
                                   : "processor\t: 0\n");
    if (withModel) support::writeText(root / "sys/devices/virtual/dmi/id/product_name", "Test Machine\n");
    // Six CPUs online out of eight present, which the summary shows as cores=6/8.
    support::writeText(root / "sys/devices/system/cpu/online", "0-5\n");
    support::writeText(root / "sys/devices/system/cpu/present", "0-7\n");
    // 16777216 kB divided by 1048576 is 16, shown as "16 GB".
    support::writeText(root / "proc/meminfo", "MemTotal:       16777216 kB\n");
    support::writeText(root / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    support::writeText(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    support::writeText(root / "proc/self/status", "VmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\n");
    return root;
  }
};

TEST_F(SystemInfoTest, HostLineFromAFixtureRoot) {
  const struct {
    bool withCPUName;
    bool withModel;
    const char* chip;
  } rows[] = {{true, true, "Intel(R) Xeon(R) Test CPU @ 2.00GHz"},
              {false, true, "Test Machine"},
              {false, false, "UnknownChip"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chip);
    // The tree of the row before must go first: its product_name file would otherwise survive into
    // the last row and give "Test Machine" instead of "UnknownChip".
    std::filesystem::remove_all(tempHome.root() / "host");
    const host::HostReader reader(fixture(row.withCPUName, row.withModel));
    EXPECT_EQ(SystemInfo::summary(reader), std::string("Linux 6.1.0-test (Debian GNU/Linux 12 (bookworm)), arch=") +
                                               SystemInfo::architecture() + ", chip=" + row.chip +
                                               ", cores=6/8, mem=16 GB, rosetta=false");
  }
}

TEST_F(SystemInfoTest, ResidentMemoryFromAFixtureRootAndAbsentWithout) {
  const host::HostReader reader(fixture(true, true));
  EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(reader), 10240u * 1024);
  EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(reader), 20480u * 1024);
  const host::HostReader empty(tempHome.root() / "nothing");
  EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(empty), std::nullopt);
  EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(empty), std::nullopt);
}

TEST(SystemInfo, RealHost) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(SystemInfo::summary().rfind("Linux ", 0), 0u);
  EXPECT_GT(SystemInfo::currentResidentMemoryBytes().value_or(0), 0u);
  EXPECT_FALSE(SystemInfo::isAppleSilicon);
}

TEST_F(SystemInfoTest, ReporterWritesTheHostLineOnceUnderTheFirstCallersCategory) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  const host::HostReader reader(fixture(true, true));
  SystemInfoReporter reporter;
  // This call returns before the threads start, so the category of the one entry is certain.
  reporter.logOnce(AppLogger("ModelHub"), reader);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { reporter.logOnce(AppLogger("Other"), reader); });
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(sink->entries().size(), 1u);
  const oslog::LogEntry entry = sink->entries()[0];
  EXPECT_EQ(entry.category, "ModelHub");
  EXPECT_EQ(entry.type, oslog::LogType::info);
  EXPECT_EQ(entry.message, "Host environment: " + SystemInfo::summary(reader));
  EXPECT_TRUE(reporter.didLog());
}

TEST(SystemInfo, LogOnceWritesOncePerProcess) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  // The shared reporter lives as long as the process, so an earlier test may have used up its one
  // line. The expected count is then 0.
  const bool alreadyLogged = SystemInfoReporter::shared().didLog();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { SystemInfo::logOnce(AppLogger("Loader")); });
  for (auto& thread : threads) thread.join();
  SystemInfo::logOnce(AppLogger("Later"));
  EXPECT_EQ(sink->entries().size(), alreadyLogged ? 0u : 1u);
  EXPECT_TRUE(SystemInfoReporter::shared().didLog());
}

}  // namespace
}  // namespace aurelo
