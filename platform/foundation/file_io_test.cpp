/*
 * Exercises the file helpers against a real file system, along with paths, time stamps and UUIDs.
 * The fixture tests work below tempHome.root(), and most check both the result and what is left in
 * the folder, since a stray temporary file is as much a failure as wrong contents. Cases that
 * differ only in their input are tables of rows run by one loop, with SCOPED_TRACE or a streamed
 * name telling which row failed. Sizes that depend on the file system are computed from pathconf()
 * rather than fixed.
 */
#include "foundation/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <regex>

#include "foundation/error.h"
#include "foundation/locked_file.h"
#include "foundation/paths.h"
#include "foundation/time_stamp.h"
#include "foundation/uuid.h"
#include "support/temp_home.h"

namespace foundation {
namespace {

class FoundationFiles : public support::TempHomeTest {};

TEST_F(FoundationFiles, AtomicWriteReplacesWholeFileWithMode) {
  const fs::path target = tempHome.root() / "deep" / "doc.json";
  // The folder "deep" does not exist yet, so this first write also covers creating parents; the
  // second one covers replacing.
  writeFileAtomically(target, "old", 0600);
  writeFileAtomically(target, "new contents", 0600);
  EXPECT_EQ(readFile(target), "new contents");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that neither write left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FoundationFiles, AtomicWriteThroughAPlainFileFailsAndLeavesNothing) {
  const fs::path blocker = tempHome.root() / "plain";
  support::writeText(blocker, "x");
  // The parent of the target is a plain file, so createDirectories() throws ENOTDIR before any
  // temporary file is made.
  EXPECT_THROW(writeFileAtomically(blocker / "doc.json", "data"), PlatformError);
  EXPECT_EQ(readFile(blocker), "x");
}

// What a writer killed between creating its temporary file and renaming it
// leaves behind is cleared by the next write into the folder; a writer at
// work holds its file locked, however old the file is.
TEST_F(FoundationFiles, AtomicWriteClearsTemporaryFilesOfKilledWritersOnly) {
  const fs::path folder = tempHome.root() / "status";
  fs::create_directories(folder);
  struct Row {
    const char* name;
    bool locked;
    bool removed;
  } rows[] = {
      {".current.json.vantle-write-ab12cd34", false, true},
      {".0001-A.json.vantle-write-zz99zz99", false, true},
      {".current.json.vantle-write-ab12cd35", true, false},  // a writer at work now
      {"current.json.vantle-write-ab12cd34", false, false},  // not one of ours: no leading dot
      {".notes.vantle-write-AB12CD34", false, false},        // upper case: not our suffix
      {".notes.vantle-write-ab12cd3", false, false},         // too short
      {"..vantle-write-ab12cd34", false, false},             // no name before the marker
      // The user's own files of a common temporary shape.
      {".notes.tmp-20240101", false, false},
      {".report.tmp-draft001", false, false},
      {".current.json.tmp-ab12cd34", false, false},
      {"events.jsonl", false, false},
  };
  std::vector<LockedFile> writersAtWork;
  for (const auto& row : rows) {
    support::writeText(folder / row.name, "x");
    // Every file is made an hour old, so that a sweep going by age would also take the locked one
    // and fail the test.
    const timespec anHourAgo{::time(nullptr) - 3600, 0};
    const timespec times[2] = {anHourAgo, anHourAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / row.name).c_str(), times, 0), 0);
    // The vector keeps the locks held until the test ends, past the write below. The dereference
    // relies on nobody else holding the file.
    if (row.locked) writersAtWork.push_back(*LockedFile::tryOpen(folder / row.name, 0600));
  }
  // The target shares its name with the locked row, which must survive even a write to the same
  // file.
  writeFileAtomically(folder / "current.json", "{}");
  for (const auto& row : rows) EXPECT_EQ(fs::exists(folder / row.name), !row.removed) << row.name;
  EXPECT_EQ(readFile(folder / "current.json"), "{}");
}

// The hidden temporary name is longer than the file's own: it is shortened
// to fit, so that any valid name can be written.
TEST_F(FoundationFiles, AtomicWriteTakesANameAtTheFileSystemsLimit) {
  const fs::path folder = tempHome.root() / "long";
  fs::create_directories(folder);
  const std::size_t limit = static_cast<std::size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
  // Each name is exactly `limit` bytes long; the last one adds up as limit - 5, plus two accented
  // letters of two bytes each, plus one.
  for (const std::string& name : {std::string(limit, 'a'), std::string(limit - 4, 'b') + ".txt",
                                  std::string(limit - 5, 'c') + "\xC3\xA9\xC3\xA9x"}) {
    SCOPED_TRACE(name.size());
    writeFileAtomically(folder / name, "text");
    EXPECT_EQ(readFile(folder / name), "text");
  }
  // Three names written and three entries found: no shortened temporary file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST(TemporaryNames, ShortenedBetweenCharactersToLeaveRoom) {
  const fs::path folder = "/tmp";
  const std::size_t limit = static_cast<std::size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
  // With a limit of 255 this is 241 bytes. Leaving room for 15 allows 240, which would split the
  // last letter, so the cut moves back to 239; leaving room for 14 allows all 241.
  const std::string accents = std::string(limit - 20, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // limit - 14 bytes
  struct Row {
    std::string name;
    std::size_t extra;
    std::string expected;
  } rows[] = {
      {"short.txt", 14, "short.txt"},
      {std::string(limit, 'x'), 14, std::string(limit - 14, 'x')},
      {accents, 15, accents.substr(0, accents.size() - 2)},  // not half of the last "\xC3\xA9"
      {accents, 14, accents},
      {"abc", limit + 1, ""},
  };
  // The last row asks for more room than a whole name has, and must give an empty result rather
  // than wrap around.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.size());
    EXPECT_EQ(nameWithRoomFor(row.name, row.extra, folder), row.expected);
  }
}

TEST_F(FoundationFiles, PrivateWritesCreateOwnerOnlyFilesAndFolders) {
  // This folder is there before the write and gets 0755 explicitly, whatever the umask, so that a
  // change to its mode would show.
  const fs::path existing = tempHome.root() / "shared";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  writeFileAtomically(existing / "new" / "deeper" / "doc.txt", "secret", kPrivateFileMode, kPrivateFolderMode);
  struct stat st;
  ASSERT_EQ(::stat((existing / "new" / "deeper" / "doc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both missing levels must get the private mode, not just the one that holds the file.
  for (const fs::path& folder : {existing / "new", existing / "new" / "deeper"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "an existing folder keeps its mode";
}

TEST_F(FoundationFiles, ReadingAMissingFileGivesCode260) {
  try {
    readFile(tempHome.root() / "missing");
    // Reached only when the read did not throw.
    FAIL();
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), codes::kFileReadNoSuchFile);
    EXPECT_NE(e.description().find("missing"), std::string::npos);
  }
}

// A bounded read takes only a regular file, reached through links or not,
// and never waits on a FIFO or reads an endless device; those two alone are
// special files (a folder fails its read by itself).
TEST_F(FoundationFiles, ABoundedReadTakesOnlyARegularFileUpToItsLimit) {
  const fs::path root = tempHome.root();
  // Eight and nine bytes stand on either side of the limit of 8 used below: the first is read
  // whole, the second refused.
  support::writeText(root / "small", "12345678");
  support::writeText(root / "large", "123456789");
  fs::create_symlink(root / "small", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // Reading this link's target would never reach an end, so the row passes only if the file type
  // is checked through the link.
  fs::create_symlink("/dev/zero", root / "zero");
  fs::create_directory(root / "folder");
  const struct {
    const char* name;
    std::string expected;  // the text read, or empty when it fails
    int code;
    bool special;
  } rows[] = {
      {"small", "12345678", 0, false},
      {"link", "12345678", 0, false},
      {"large", "", 263, false},
      {"fifo", "", codes::kFileReadUnknown, true},
      {"zero", "", codes::kFileReadUnknown, true},
      {"folder", "", codes::kFileReadUnknown, false},
      {"missing", "", codes::kFileReadNoSuchFile, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder and the missing path are refused by the read yet are not special, so the two
    // answers are checked separately.
    EXPECT_EQ(isSpecialFile(root / row.name), row.special);
    try {
      EXPECT_EQ(readRegularFile(root / row.name, 8), row.expected);
      // Catches a read that returned an empty text where an error was due, which the comparison
      // above would let through.
      EXPECT_EQ(row.code, 0);
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), row.code) << e.description();
      // The message names the path as the caller gave it, so the "zero" row must not report the
      // link's target.
      EXPECT_NE(e.description().find((root / row.name).string()), std::string::npos) << e.description();
      if (row.code == codes::kFileReadTooLarge) {
        EXPECT_EQ(e.description(), "The file " + (root / row.name).string() + " holds more than the 8 bytes it may have.");
      }
    }
  }
}

TEST_F(FoundationFiles, PathsFollowTheEnvironmentAtEachCall) {
  EXPECT_EQ(paths::applicationSupportDirectory(), tempHome.root() / "data");
  // Unsetting the variable in mid-test shows that the value is not cached: the next call falls
  // back to the folder under home.
  tempHome.setEnv("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(paths::applicationSupportDirectory(), tempHome.home() / ".local/share");
  EXPECT_EQ(paths::launchAgentsDirectory(), tempHome.root() / "config/systemd/user");
  const fs::path priv = paths::privateTemporaryDirectory();
  EXPECT_EQ(priv, tempHome.root() / "runtime/vantle");
  ::chmod(priv.c_str(), 0755);
  // Once the folder is open to others, the same call refuses it instead of returning it.
  EXPECT_THROW(paths::privateTemporaryDirectory(), PlatformError);
}

TEST(TimeStamps, FormatAndParseRoundTrip) {
  const SystemTime t = SystemTime(std::chrono::milliseconds(1798710621123));
  // Without the fraction the 123 milliseconds are dropped, so only the longer form below can
  // round-trip.
  EXPECT_EQ(iso8601(t), "2026-12-31T09:50:21Z");
  EXPECT_EQ(iso8601(t, true), "2026-12-31T09:50:21.123Z");
  EXPECT_EQ(parseISO8601("2026-12-31T09:50:21.123Z"), t);
  // 10:50 at one hour ahead of UTC is 09:50 UTC, the same instant as above.
  EXPECT_EQ(parseISO8601("2026-12-31T10:50:21.123+01:00"), t);
  // Month 13 has the right shape but no meaning, so the parser must check ranges as well as
  // digits.
  EXPECT_FALSE(parseISO8601("2026-13-31T09:50:21Z"));
  EXPECT_FALSE(parseISO8601("yesterday"));
}

TEST(UUIDs, AreUpperCaseVersion4) {
  const std::string id = newUUIDString();
  // The fixed 4 is the version, and the digit 8, 9, A or B after the next hyphen is the variant;
  // lower-case letters fail the match.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  EXPECT_NE(id, newUUIDString());
}

}  // namespace
}  // namespace foundation
