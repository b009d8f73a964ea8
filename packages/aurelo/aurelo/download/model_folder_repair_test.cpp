// The repair rule on its own: what a repair killed half-way leaves behind is
// sorted out by the next load. The rule's decisions are tested through the
// hub and the loaders (model_hub_test, asr_models_test, vad_manager_test).
#include "aurelo/download/model_folder_repair.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

TEST(ModelFolderRepair, AsideCopyOfAnInterruptedRepairIsPutBackOrDropped) {
  const AppLogger logger("ModelFolderRepairTest");
  struct Row {
    const char* what;
    bool folderPresent;  // besides the old copy left aside
    std::string seen;    // what the load finds in the folder
  };
  const Row rows[] = {
      {"killed before the fetch began: the old copy comes back", false, "old"},
      {"killed during or after the fetch: the newer folder stays", true, "new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    support::TempHome home;
    const fs::path folder = home.root() / "Models" / "silero-vad";
    const fs::path aside = ModelFolderRepair::asidePath(folder);
    EXPECT_EQ(aside, home.root() / "Models" / ".silero-vad.replaced");
    support::writeText(aside / "state", "old");
    if (row.folderPresent) support::writeText(folder / "state", "new");
    const ModelFolderRepair repair(folder, [] { return true; }, logger);
    EXPECT_EQ(repair.run([&] { return support::readText(folder / "state"); }), row.seen);
    EXPECT_FALSE(fs::exists(aside));
  }
}

TEST(ModelFolderRepair, AsidePathIgnoresATrailingSeparator) {
  EXPECT_EQ(ModelFolderRepair::asidePath("/m/Models/parakeet/"), "/m/Models/.parakeet.replaced");
}

}  // namespace
}  // namespace aurelo
