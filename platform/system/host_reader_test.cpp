/*
 * Points HostReader at small fixture trees that repeat the layout of /proc, /sys and /etc below a
 * temporary root, then checks the free functions with tables. One test reads the real host and so
 * asserts just bounds, not exact values. Optionals are compared directly with plain values, so an
 * absent result fails the comparison too.
 */
#include "system/host_reader.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace host {
namespace {

TEST(HostReader, ReadsAFixtureRoot) {
  support::TempHome home;
  const auto root = home.root() / "host";
  // Two processors with different names show that the first match wins, and the tab before the
  // colon that keys are trimmed.
  support::writeText(root / "proc/cpuinfo",
                     "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Test CPU @ 2.00GHz\n"
                     "\nprocessor\t: 1\nmodel name\t: Second\n");
  support::writeText(root / "sys/devices/virtual/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  support::writeText(root / "sys/devices/system/cpu/online", "0-5\n");
  support::writeText(root / "sys/devices/system/cpu/present", "0-7\n");
  // 16777216 kB is 2^24 * 2^10 = 2^34 bytes, the same as 16ull << 30.
  support::writeText(root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1234 kB\n");
  support::writeText(root / "proc/sys/kernel/osrelease", "6.1.0-test-amd64\n");
  // NAME comes first and must not be taken for PRETTY_NAME: keys are compared whole.
  support::writeText(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  support::writeText(root / "proc/self/status", "Name:\tx\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\n");

  const HostReader reader(root);
  EXPECT_EQ(reader.cpuBrandString(), "Intel(R) Xeon(R) Test CPU @ 2.00GHz");
  EXPECT_EQ(reader.hardwareModel(), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(reader.activeProcessorCount(), 6);
  EXPECT_EQ(reader.processorCount(), 8);
  EXPECT_EQ(reader.physicalMemoryBytes(), 16ull << 30);
  EXPECT_EQ(reader.operatingSystemVersion(), "6.1.0-test-amd64 (Debian GNU/Linux 12 (bookworm))");
  EXPECT_EQ(reader.residentMemoryBytes(), 10240ull * 1024);
  EXPECT_EQ(reader.peakResidentMemoryBytes(), 20480ull * 1024);
}

TEST(HostReader, AbsentWhereTheFixtureHasNothing) {
  support::TempHome home;
  // The files not written below stay missing, so this test covers both missing files and files
  // without a usable value.
  const auto root = home.root() / "empty";
  // A blank model name and a status without the keys hold no value.
  support::writeText(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t:   \n");
  support::writeText(root / "proc/self/status", "Name:\tx\n");
  // Has the key but no " kB" ending, so it is refused before a number is parsed.
  support::writeText(root / "proc/meminfo", "MemTotal: lots\n");
  const HostReader reader(root);
  EXPECT_EQ(reader.cpuBrandString(), std::nullopt);
  EXPECT_EQ(reader.hardwareModel(), std::nullopt);
  EXPECT_EQ(reader.activeProcessorCount(), std::nullopt);
  EXPECT_EQ(reader.processorCount(), std::nullopt);
  EXPECT_EQ(reader.physicalMemoryBytes(), std::nullopt);
  EXPECT_EQ(reader.operatingSystemVersion(), std::nullopt);
  EXPECT_EQ(reader.residentMemoryBytes(), std::nullopt);
  EXPECT_EQ(reader.peakResidentMemoryBytes(), std::nullopt);
}

TEST(HostReader, OperatingSystemVersionFromEitherPart) {
  support::TempHome home;
  const auto kernelOnly = home.root() / "kernel";
  support::writeText(kernelOnly / "proc/sys/kernel/osrelease", "6.1.0\n");
  EXPECT_EQ(HostReader(kernelOnly).operatingSystemVersion(), "6.1.0");

  const auto distributionOnly = home.root() / "distribution";
  // With no etc/os-release in this tree, the name must come from the second path; the single
  // quotes must be stripped as well.
  support::writeText(distributionOnly / "usr/lib/os-release", "PRETTY_NAME='Some Linux'\n");
  EXPECT_EQ(HostReader(distributionOnly).operatingSystemVersion(), "Some Linux");
}

TEST(HostReader, RealHostHasResidentMemoryAndProcessors) {
  const HostReader reader;
  // An assertion, because the next check dereferences the value.
  ASSERT_TRUE(reader.residentMemoryBytes().has_value());
  EXPECT_GT(*reader.residentMemoryBytes(), 0u);
  // value_or(0) turns an absent value into a failed comparison, since the resident size was just
  // seen to be above zero.
  EXPECT_GE(reader.peakResidentMemoryBytes().value_or(0), *reader.residentMemoryBytes());
  EXPECT_GE(reader.processorCount().value_or(0), 1);
}

TEST(CountCPUList, Table) {
  // The refused rows are an empty list, a range that runs backwards, one without an end, a letter,
  // and an empty range between two commas. "0,,1" must give absent rather than a count of 2.
  const struct {
    std::string_view list;
    std::optional<int> count;
  } rows[] = {{"0", 1}, {"0-7", 8}, {"0-3,8,10-11", 7}, {"", std::nullopt}, {"3-1", std::nullopt},
              {"0-", std::nullopt}, {"a", std::nullopt}, {"0,,1", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list);
    EXPECT_EQ(countCPUList(row.list), row.count);
  }
}

TEST(OsReleaseValue, Table) {
  // In the row with escapes the document reads "Say \"hi\"" with its backslashes: the outer quotes
  // go first, then each backslash, which leaves the inner quotes in place.
  const struct {
    std::string_view document;
    std::optional<std::string> value;
  } rows[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME='Single'\n", "Single"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"NAME=x\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.document);
    EXPECT_EQ(osReleaseValue(row.document, "PRETTY_NAME"), row.value);
  }
}

TEST(FormatMemoryByteCount, Table) {
  // The rows sit near the rounding rules: 12 * 1024 + 300 bytes is about 12.29 KB and prints
  // without decimals, 16663420 KB is about 15.891 GB and keeps two, and one byte less than 2^30
  // must move up to "1 GB" instead of printing "1024 MB".
  const struct {
    std::uint64_t bytes;
    std::string text;
  } rows[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {512, "512 bytes"},
      {1024, "1 KB"},
      {12 * 1024 + 300, "12 KB"},
      {1536 * 1024, "1.5 MB"},
      {16ull << 30, "16 GB"},
      {16663420ull * 1024, "15.89 GB"},
      {(1ull << 30) - 1, "1 GB"},
      {24ull << 30, "24 GB"},
      {2ull << 40, "2 TB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(formatMemoryByteCount(row.bytes), row.text);
  }
}

}  // namespace
}  // namespace host
