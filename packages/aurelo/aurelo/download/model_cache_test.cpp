/*
 * Runs ModelCache on real files below a temporary home, with "models" as the models folder. Tests
 * lay out files and folders, call one function, then check the file system, the error or the
 * captured log. The repair tests come as a pair: one shows that blocking files inside the models
 * folder are replaced, the other that those at or above it survive with their content.
 */
#include "aurelo/download/model_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/captured_output.h"
#include "foundation/error.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

class ModelCacheTest : public support::TempHomeTest {
 protected:
  // Only a path: the folder does not exist until a test writes into it, which lets one test put a
  // plain file in its place.
  fs::path root() const { return tempHome.root() / "models"; }
};

TEST_F(ModelCacheTest, MissingModelsAreSortedAndNameWhatADownloadLeftOut) {
  fs::create_directories(root() / "Encoder.mlmodelc");  // empty: a download cut off before its files
  support::writeText(root() / "Decoder.mlmodelc" / "coremldata.bin", "c");
  // This program names no weight files, so the marker and the program are enough to make Decoder
  // complete.
  support::writeText(root() / "Decoder.mlmodelc" / "model.mil", "program(1.0)");
  support::writeText(root() / "vocab.json", "{}");
  // A half-received file does not stand for the finished one, so config.json is still reported,
  // under its final name.
  support::writeText(root() / "config.json.partial", "{");
  EXPECT_TRUE(ModelCache::missingModels(root(), {}).empty());
  // Each gap is a path from the models folder: Encoder exists and is reported by its first missing
  // file, a.mlmodelc is absent and is reported by its own name. "Encoder" precedes "a" because the
  // order is by bytes.
  EXPECT_EQ(ModelCache::missingModels(root(), {"z.bin", "Encoder.mlmodelc", "a.mlmodelc", "vocab.json",
                                               "Decoder.mlmodelc", "config.json"}),
            (std::vector<std::string>{"Encoder.mlmodelc/coremldata.bin", "a.mlmodelc", "config.json", "z.bin"}));
}

TEST_F(ModelCacheTest, CompiledModelLayout) {
  fs::create_directories(root() / "Good.mlmodelc");
  support::writeText(root() / "Good.mlmodelc" / "coremldata.bin", "x");
  fs::create_directories(root() / "Empty.mlmodelc");
  support::writeText(root() / "File.mlmodelc", "x");
  struct Case {
    const char* name;
    int code;  // 0: valid
    const char* text;
  };
  const Case cases[] = {
      {"Good.mlmodelc", 0, ""},
      {"Gone.mlmodelc", 4, "Model file not found: Gone.mlmodelc"},
      {"File.mlmodelc", 259, "Model path is not a directory: File.mlmodelc"},
      {"Empty.mlmodelc", 259, "Missing coremldata.bin in model: Empty.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::CapturedFd capture(STDERR_FILENO);
    try {
      ModelCache::validateCompiledModelLayout(root() / c.name, c.name);
      // Reached only when nothing was thrown, so a case that expects an error code fails here.
      EXPECT_EQ(c.code, 0);
    } catch (const foundation::Error& e) {
      EXPECT_EQ(e.domain(), foundation::domains::kSystem);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.description(), c.text);
    }
    // Only the missing marker is logged as well as thrown.
    if (std::string(c.name) == "Empty.mlmodelc") {
      EXPECT_NE(capture.text().find("Missing coremldata.bin in Empty.mlmodelc"), std::string::npos);
    }
  }
}

TEST_F(ModelCacheTest, RepairReplacesBlockingFilesInsideTheModelsFolder) {
  support::writeText(root() / "x", "blocking");
  support::CapturedFd capture(STDERR_FILENO);
  // x is replaced by a folder, after which y and z are merely absent and are created.
  ModelCache::createDirectoryRobustly(root() / "x" / "y" / "z", root());
  EXPECT_TRUE(fs::is_directory(root() / "x" / "y" / "z"));
  EXPECT_NE(capture.text().find("Removing file blocking directory creation: " + (root() / "x").string()),
            std::string::npos);

  // Here the blocking file is the last component, so no plain creation follows its replacement.
  support::writeText(root() / "target", "blocking");
  ModelCache::createDirectoryRobustly(root() / "target", root());
  EXPECT_TRUE(fs::is_directory(root() / "target"));
}

TEST_F(ModelCacheTest, RepairNeverDeletesOutsideTheModelsFolder) {
  // The models folder itself, and a folder above it, are plain files here.
  const fs::path outside = tempHome.root() / "outside";
  support::writeText(outside, "keep me");
  // The blocking file is the parent of the models folder, so it is not below it; creation is tried
  // as it stands and fails on the file.
  EXPECT_THROW(ModelCache::createDirectoryRobustly(outside / "models" / "repo", outside / "models"),
               foundation::Error);
  EXPECT_EQ(support::readText(outside), "keep me");

  // The models folder is not strictly below itself, so a file in its place is kept too.
  support::writeText(root(), "keep me too");
  EXPECT_THROW(ModelCache::createDirectoryRobustly(root() / "repo", root()), foundation::Error);
  EXPECT_EQ(support::readText(root()), "keep me too");
}

TEST_F(ModelCacheTest, PurgeRemovesTheFolderAndIgnoresAbsence) {
  support::writeText(root() / "repo" / "a" / "b.bin", "x");
  ModelCache::purgeCorruptedCache(root() / "repo");
  EXPECT_FALSE(fs::exists(root() / "repo"));
  support::CapturedFd capture(STDERR_FILENO);
  // Purging an absent folder must be silent: neither the success nor the failure line may appear.
  ModelCache::purgeCorruptedCache(root() / "never");
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace aurelo
