#include "service/trash.h"

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "support/temp_home.h"

namespace service {
namespace {

namespace fs = std::filesystem;

class Trash : public support::TempHomeTest {};

TEST_F(Trash, MovesItemsUnderFreeNamesAndRecordsWhereTheyCameFrom) {
  const fs::path first = tempHome.root() / "apps" / "Vantle.app";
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
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" +
                           (tempHome.root() / "other%20place" / "Vantle.app").string() +
                           "\nDeletionDate=",
                       0),
            0u)
      << info;
}

TEST_F(Trash, FailuresKeepTheItemAndLeaveNoInfoBehind) {
  EXPECT_THROW(moveToTrash(tempHome.root() / "missing"), foundation::PlatformError);
  const fs::path item = tempHome.root() / "item";
  support::writeText(item, "x");
  support::writeText(tempHome.root() / "data" / "Trash", "a plain file");
  try {
    moveToTrash(item);
    ADD_FAILURE() << "moved";
  } catch (const foundation::PlatformError& e) {
    EXPECT_NE(e.description().find("Not a directory"), std::string::npos) << e.description();
  }
  EXPECT_TRUE(fs::exists(item));
}

}  // namespace
}  // namespace service
