/*
 * Moves real files with moveToTrash and checks both halves of the result: the item under files/
 * and its record under info/. The home trash is expected at data/Trash below the temporary root.
 * The last test needs a folder on a second file system and skips itself when there is none; it
 * covers the copy to the home trash first, then the volume's own trash.
 */
#include "service/trash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/error.h"
#include "support/other_device.h"
#include "support/temp_home.h"

namespace service {
namespace {

namespace fs = std::filesystem;

class Trash : public support::TempHomeTest {};

TEST_F(Trash, MovesItemsUnderFreeNamesAndRecordsWhereTheyCameFrom) {
  const fs::path first = tempHome.root() / "apps" / "Vantle.app";
  // Same file name, different folder: the clash puts the number between stem and extension. The
  // space in the folder name must be recorded as %20.
  const fs::path second = tempHome.root() / "other place" / "Vantle.app";
  support::writeText(first / "bin" / "stenor", "one");
  support::writeText(second / "bin" / "stenor", "two");
  const fs::path files = tempHome.root() / "data" / "Trash" / "files";
  EXPECT_EQ(moveToTrash(first), files / "Vantle.app");
  EXPECT_EQ(moveToTrash(second), files / "Vantle 2.app");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(support::readText(files / "Vantle 2.app" / "bin" / "stenor"), "two");
  const std::string info =
      support::readText(tempHome.root() / "data" / "Trash" / "info" / "Vantle 2.app.trashinfo");
  // Compared as a prefix that stops before the date, which changes with each run. The root is
  // inserted unescaped, so this relies on a temporary path that needs no percent-encoding.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" +
                           (tempHome.root() / "other%20place" / "Vantle.app").string() +
                           "\nDeletionDate=",
                       0),
            0u)
      << info;
}

TEST_F(Trash, FailuresKeepTheItemAndLeaveNoInfoBehind) {
  // A missing item is refused before a trash folder is made, which leaves the name "Trash" free
  // for the plain file written below.
  EXPECT_THROW(moveToTrash(tempHome.root() / "missing"), foundation::PlatformError);
  const fs::path item = tempHome.root() / "item";
  support::writeText(item, "x");
  // With a file in the folder's place, creating files/ beneath it fails with ENOTDIR before the
  // item is touched.
  support::writeText(tempHome.root() / "data" / "Trash", "a plain file");
  try {
    moveToTrash(item);
    ADD_FAILURE() << "moved";
  } catch (const foundation::PlatformError& e) {
    EXPECT_NE(e.description().find("Not a directory"), std::string::npos) << e.description();
  }
  EXPECT_TRUE(fs::exists(item));
}

TEST_F(Trash, AnItemOnAnotherFileSystemGoesToItsVolumesTrashElseIsCopiedHome) {
  support::OtherDeviceFolder other(tempHome.root());
  if (other.skipReason()) GTEST_SKIP() << *other.skipReason();
  const fs::path item = other.path() / "Vantle.app";
  const auto makeItem = [&] {
    support::writeText(item / "bin" / "stenor", "agent");
    fs::create_symlink("bin/stenor", item / "link");
  };
  std::error_code ec;
  // Runs just when the volume has no trash yet, so an existing one is not disturbed.
  if (!fs::exists(fs::symlink_status(other.volumeTrash(), ec))) {
    SCOPED_TRACE("no trash the volume lets us use");
    makeItem();
    // mkdir then reports EEXIST and the ownership check finds no folder, so the volume offers no
    // trash and the item is copied home.
    support::writeText(other.volumeTrash(), "a plain file where the volume's trash goes");
    const fs::path trashed = moveToTrash(item);
    // The blocking file must go before the second half, which needs a folder of that name.
    fs::remove(other.volumeTrash());
    const fs::path home = tempHome.root() / "data" / "Trash";
    EXPECT_EQ(trashed, home / "files" / "Vantle.app");
    EXPECT_EQ(support::readText(trashed / "bin" / "stenor"), "agent");
    EXPECT_TRUE(fs::is_symlink(trashed / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
    const std::string info = support::readText(home / "info" / "Vantle.app.trashinfo");
    EXPECT_NE(info.find("\nPath=" + item.string() + "\n"), std::string::npos) << info;
  }
  SCOPED_TRACE("the volume's own trash");
  // The first half, if it ran, moved the item away, so it is built again.
  makeItem();
  const fs::path trashed = moveToTrash(item);
  // The name comes from the result because the volume's trash may already hold a Vantle.app.
  const fs::path infoFile = other.volumeTrash() / "info" / (trashed.filename().string() + ".trashinfo");
  EXPECT_EQ(trashed.parent_path(), other.volumeTrash() / "files");
  EXPECT_EQ(support::readText(trashed / "bin" / "stenor"), "agent");
  EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
  struct stat trash {};
  ASSERT_EQ(::lstat(other.volumeTrash().c_str(), &trash), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(trash.st_mode & 07777, 0700u);
  // Recorded from the volume's top folder.
  const std::string info = support::readText(infoFile);
  EXPECT_NE(info.find("\nPath=" + item.lexically_relative("/dev/shm").string() + "\n"), std::string::npos) << info;
  // These two entries lie in the volume's trash, outside the temporary home, so the test removes
  // them itself.
  fs::remove_all(trashed, ec);
  fs::remove(infoFile, ec);
}

}  // namespace
}  // namespace service
