#include "foundation/locked_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "foundation/error.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace foundation {
namespace {

class LockedFiles : public support::TempHomeTest {
 protected:
  fs::path folder() const { return tempHome.root() / "work"; }
  void SetUp() override { fs::create_directories(folder()); }

  // The part of a name before its first "." is its family; names without
  // one are not ours.
  static std::string familyBeforeDot(std::string_view name) {
    const size_t dot = name.find('.');
    return dot == std::string_view::npos || dot == 0 ? std::string() : std::string(name.substr(0, dot));
  }
};

TEST_F(LockedFiles, ASweepRemovesOnlyFamiliesNobodyHolds) {
  const fs::path outside = tempHome.root() / "outside.txt";
  support::writeText(outside, "not ours to remove");
  struct Row {
    const char* name;
    bool locked;
    bool removed;
  } rows[] = {
      {"left.out", false, true},  {"left.log", false, true},   // a killed run's files
      {"busy.lock", true, false}, {"busy.out", false, false},  // a run at work holds one of them
      {"alone.tmp", false, true},
      {"plain", false, false},  // no family: not ours
  };
  std::vector<LockedFile> holders;
  for (const auto& row : rows) {
    support::writeText(folder() / row.name, "x");
    if (row.locked) holders.push_back(*LockedFile::tryOpen(folder() / row.name, 0600));
  }
  fs::create_symlink(outside, folder() / "link.out");
  fs::create_directories(folder() / "dir.out");

  removeUnlockedFiles(folder(), familyBeforeDot);
  for (const auto& row : rows) EXPECT_EQ(fs::exists(folder() / row.name), !row.removed) << row.name;
  EXPECT_TRUE(fs::is_symlink(folder() / "link.out")) << "links are not followed";
  EXPECT_EQ(support::readText(outside), "not ours to remove");
  EXPECT_TRUE(fs::is_directory(folder() / "dir.out"));

  holders.clear();  // the run ended without removing its files, as a killed one would
  removeUnlockedFiles(folder(), familyBeforeDot);
  EXPECT_FALSE(fs::exists(folder() / "busy.lock"));
  EXPECT_FALSE(fs::exists(folder() / "busy.out"));
}

// The lock lives with the process that holds it: while it runs its files
// stay, once it is killed they are leftovers.
TEST_F(LockedFiles, ALockHeldByAnotherProcessKeepsItsFilesUntilItIsKilled) {
  const fs::path lock = folder() / "run.lock";
  support::writeText(folder() / "run.out", "output in progress");
  // One process: the shell locks its descriptor 9 and becomes `sleep`, which keeps it.
  support::Child holder({"/bin/sh", "-c", "exec 9>\"$0\" && flock --exclusive 9 && exec sleep 60", lock.string()});
  support::waitUntil([&] { return !LockedFile::tryOpen(lock, 0600); });

  removeUnlockedFiles(folder(), familyBeforeDot);
  EXPECT_TRUE(fs::exists(folder() / "run.out"));

  ::kill(holder.pid(), SIGKILL);
  holder.wait();
  removeUnlockedFiles(folder(), familyBeforeDot);
  EXPECT_FALSE(fs::exists(folder() / "run.out"));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(LockedFiles, CreateRefusesAnExistingFileAndRemoveSparesAReplacement) {
  const fs::path path = folder() / "mine.tmp";
  LockedFile file = LockedFile::create(path, 0600);
  EXPECT_FALSE(LockedFile::tryOpen(path, 0600)) << "held";
  EXPECT_THROW(LockedFile::create(path, 0600), PlatformError);

  fs::rename(path, folder() / "placed.txt");
  support::writeText(path, "someone else's");
  file.remove();
  EXPECT_EQ(support::readText(path), "someone else's");
  EXPECT_TRUE(fs::exists(folder() / "placed.txt"));
  file.close();
  EXPECT_TRUE(LockedFile::tryOpen(folder() / "placed.txt", 0600)) << "released by close";
}

}  // namespace
}  // namespace foundation
