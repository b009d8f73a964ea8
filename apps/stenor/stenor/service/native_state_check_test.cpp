/*
 * Plants damaged documents in a temporary status directory, runs checkNativeStateFiles() and looks
 * at what is left on disk: the originals gone and one set-aside file for each. A second test runs
 * the check without a directory and expects no folder to appear.
 */
#include "stenor/service/native_state_check.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// The files of `folder` whose names begin with `name` followed by ".corrupt-".
int setAside(const fs::path& folder, const std::string& name) {
  int count = 0;
  // directory_iterator throws when `folder` does not exist, so a missing folder does not pass for
  // a count of 0.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(name + ".corrupt-")) ++count;
  return count;
}

class NativeStateCheckTest : public support::TempHomeTest {
 protected:
  fs::path statusDir() const { return tempHome.root() / "status"; }
};

TEST_F(NativeStateCheckTest, EveryDamagedDocumentIsSetAsideAtStart) {
  const fs::path files[] = {
      statusDir() / "dictation-preferences.json", statusDir() / "audio-input.json",
      statusDir() / "tray-preset.json",           statusDir() / "runtime-preset.json",
      statusDir() / "hud-appearance.json",        statusDir() / "hud-assets" / "assets.json",
  };
  for (const auto& file : files) support::writeText(file, "not json");
  checkNativeStateFiles(statusDir());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_FALSE(fs::exists(file));
    // Exactly one, in the document's own folder: for the image index that is "hud-assets", not the
    // status directory.
    EXPECT_EQ(setAside(file.parent_path(), file.filename().string()), 1);
  }
}

TEST_F(NativeStateCheckTest, WithoutAStatusDirectoryNothingIsCreated) {
  checkNativeStateFiles(std::nullopt);
  EXPECT_FALSE(fs::exists(statusDir()));
  EXPECT_FALSE(fs::exists(fs::current_path() / "hud-assets"));
}

}  // namespace
}  // namespace stenor
