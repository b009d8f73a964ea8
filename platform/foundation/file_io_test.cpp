#include "foundation/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "foundation/time_stamp.h"
#include "foundation/uuid.h"
#include "support/temp_home.h"

namespace foundation {
namespace {

class FoundationFiles : public support::TempHomeTest {};

TEST_F(FoundationFiles, AtomicWriteReplacesWholeFileWithMode) {
  const fs::path target = tempHome.root() / "deep" / "doc.json";
  writeFileAtomically(target, "old", 0600);
  writeFileAtomically(target, "new contents", 0600);
  EXPECT_EQ(readFile(target), "new contents");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FoundationFiles, AtomicWriteThroughAPlainFileFailsAndLeavesNothing) {
  const fs::path blocker = tempHome.root() / "plain";
  support::writeText(blocker, "x");
  EXPECT_THROW(writeFileAtomically(blocker / "doc.json", "data"), PlatformError);
  EXPECT_EQ(readFile(blocker), "x");
}

TEST_F(FoundationFiles, ReadingAMissingFileGivesCode260) {
  try {
    readFile(tempHome.root() / "missing");
    FAIL();
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), codes::kFileReadNoSuchFile);
    EXPECT_NE(e.description().find("missing"), std::string::npos);
  }
}

TEST_F(FoundationFiles, PathsFollowTheEnvironmentAtEachCall) {
  EXPECT_EQ(paths::applicationSupportDirectory(), tempHome.root() / "data");
  tempHome.setEnv("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(paths::applicationSupportDirectory(), tempHome.home() / ".local/share");
  EXPECT_EQ(paths::launchAgentsDirectory(), tempHome.root() / "config/systemd/user");
  const fs::path priv = paths::privateTemporaryDirectory();
  EXPECT_EQ(priv, tempHome.root() / "runtime/vantle");
  ::chmod(priv.c_str(), 0755);
  EXPECT_THROW(paths::privateTemporaryDirectory(), PlatformError);
}

TEST(TimeStamps, FormatAndParseRoundTrip) {
  const SystemTime t = SystemTime(std::chrono::milliseconds(1798710621123));
  EXPECT_EQ(iso8601(t), "2026-12-31T09:50:21Z");
  EXPECT_EQ(iso8601(t, true), "2026-12-31T09:50:21.123Z");
  EXPECT_EQ(parseISO8601("2026-12-31T09:50:21.123Z"), t);
  EXPECT_EQ(parseISO8601("2026-12-31T10:50:21.123+01:00"), t);
  EXPECT_FALSE(parseISO8601("2026-13-31T09:50:21Z"));
  EXPECT_FALSE(parseISO8601("yesterday"));
}

TEST(UUIDs, AreUpperCaseVersion4) {
  const std::string id = newUUIDString();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  EXPECT_NE(id, newUUIDString());
}

}  // namespace
}  // namespace foundation
