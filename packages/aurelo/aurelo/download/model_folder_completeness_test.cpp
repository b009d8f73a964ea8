/*
 * Builds a small model repository on disk, damages it in one way per table row and checks what
 * ModelFolderCompleteness says about it. The repository is written anew for each row, so one row's
 * damage does not reach the next. isComplete() and gaps() are asked about the same state, which
 * ties the yes-or-no answer to the list of paths behind it. A second test covers begun(), which
 * asks only whether something of an entry has arrived, not whether it is whole.
 */
#include "aurelo/download/model_folder_completeness.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// The program names one file, weights/weight.bin, with @model_path standing for the bundle folder.
// The rows rely on this: losing weight.bin is a gap, while losing metadata.json, which the program
// never mentions, is not.
const char* const kProgram =
    "program(1.0)\n"
    "[buildInfo = dict<string, string>({})]\n"
    "{ func main<ios17>(tensor<fp32, [1]> x) {\n"
    "    tensor<fp32, [1]> w = const()[val = tensor<fp32, [1]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
    "offset = uint64(64)))];\n"
    "    tensor<fp32, [1]> y = mul(x = x, y = w);\n"
    "  } -> (y);\n"
    "}\n";

// A compiled model folder as a whole download leaves it.
void writeBundle(const fs::path& bundle) {
  support::writeText(bundle / "model.mil", kProgram);
  support::writeText(bundle / "coremldata.bin", "marker");
  support::writeText(bundle / "weights" / "weight.bin", "blob");
  support::writeText(bundle / "metadata.json", "[{}]");
}

// The repository sits one level below the temp home's root, so a row can put a file in
// f.parent_path(), outside the folder under test but still inside the temp home.
class ModelFolderCompletenessTest : public support::TempHomeTest {
 protected:
  fs::path folder() const { return tempHome.root() / "repo"; }
};

TEST_F(ModelFolderCompletenessTest, AnInterruptedDownloadIsNeverComplete) {
  // One name of each kind: a compiled model, a plain file and a plain folder. Whatever the rows
  // add outside these three must not change the answer of isComplete() or gaps().
  const NameSet names{"Encoder.mlmodelc", "vocab.json", "constants"};
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool complete;
    std::vector<std::string> gaps;  // what an error names
  };
  // The order matters at the end: the last row leaves other.bin.partial behind, and the checks
  // after the loop start from that state.
  const Row rows[] = {
      {"everything there", [](const fs::path&) {}, true, {}},
      {"a file missing", [](const fs::path& f) { fs::remove(f / "vocab.json"); }, false, {"vocab.json"}},
      {"a model missing", [](const fs::path& f) { fs::remove_all(f / "Encoder.mlmodelc"); }, false, {"Encoder.mlmodelc"}},
      {"a model folder left empty",
       [](const fs::path& f) {
         // The program is gone as well, yet the expected gap is the marker alone: a bundle without
         // coremldata.bin is reported by that file only.
         fs::remove_all(f / "Encoder.mlmodelc");
         fs::create_directories(f / "Encoder.mlmodelc");
       },
       false,
       {"Encoder.mlmodelc/coremldata.bin"}},
      {"no program", [](const fs::path& f) { fs::remove(f / "Encoder.mlmodelc" / "model.mil"); }, false,
       {"Encoder.mlmodelc/model.mil"}},
      // Never opened: a FIFO without a writer would hold the check for good.
      {"a program that is a FIFO",
       [](const fs::path& f) {
         // mkfifo fails on a path that exists, so the regular file has to go first. A failing
         // ASSERT_EQ leaves only this lambda; the loop still runs its checks.
         fs::remove(f / "Encoder.mlmodelc" / "model.mil");
         ASSERT_EQ(::mkfifo((f / "Encoder.mlmodelc" / "model.mil").c_str(), 0600), 0);
       },
       false,
       {"Encoder.mlmodelc/model.mil"}},
      {"a program linked to a file elsewhere",
       [](const fs::path& f) {
         fs::rename(f / "Encoder.mlmodelc" / "model.mil", f.parent_path() / "program.mil");
         fs::create_symlink(f.parent_path() / "program.mil", f / "Encoder.mlmodelc" / "model.mil");
       },
       true,
       {}},
      {"no marker", [](const fs::path& f) { fs::remove(f / "Encoder.mlmodelc" / "coremldata.bin"); }, false,
       {"Encoder.mlmodelc/coremldata.bin"}},
      {"a weight file the program names missing",
       [](const fs::path& f) { fs::remove(f / "Encoder.mlmodelc" / "weights" / "weight.bin"); }, false,
       {"Encoder.mlmodelc/weights/weight.bin"}},
      {"a weight file being received",
       [](const fs::path& f) {
         // Only the .partial file remains, and the gap carries the final name without that suffix.
         fs::rename(f / "Encoder.mlmodelc" / "weights" / "weight.bin",
                    f / "Encoder.mlmodelc" / "weights" / "weight.bin.partial");
       },
       false,
       {"Encoder.mlmodelc/weights/weight.bin"}},
      // The stricter rule: a transfer running or cut off beside a copy.
      {"a half-received file beside its whole copy",
       [](const fs::path& f) { support::writeText(f / "Encoder.mlmodelc" / "metadata.json.partial", "[{"); }, false,
       {"Encoder.mlmodelc/metadata.json"}},
      {"a file the program does not name missing",
       [](const fs::path& f) { fs::remove(f / "Encoder.mlmodelc" / "metadata.json"); }, true, {}},
      {"a half-received file in a plain folder",
       [](const fs::path& f) { support::writeText(f / "constants" / "table.bin.partial", "x"); }, false,
       {"constants/table.bin"}},
      {"an incomplete model inside a plain folder",
       [](const fs::path& f) { fs::create_directories(f / "constants" / "Inner.mlmodelc"); }, false,
       {"constants/Inner.mlmodelc/coremldata.bin"}},
      {"a plain file named like a model",
       [](const fs::path& f) {
         // The folder must go before a file can take its name. The gap is then the entry itself,
         // not a path inside it.
         fs::remove_all(f / "Encoder.mlmodelc");
         support::writeText(f / "Encoder.mlmodelc", "x");
       },
       false,
       {"Encoder.mlmodelc"}},
      {"two names incomplete",
       [](const fs::path& f) {
         // vocab.json is removed first but expected last: gaps are compared as a vector, so their
         // order, Encoder.mlmodelc before vocab.json, is part of the test.
         fs::remove(f / "vocab.json");
         fs::remove(f / "Encoder.mlmodelc" / "coremldata.bin");
       },
       false,
       {"Encoder.mlmodelc/coremldata.bin", "vocab.json"}},
      {"a half-received file outside the names",
       [](const fs::path& f) { support::writeText(f / "other.bin.partial", "x"); }, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder());
    writeBundle(folder() / "Encoder.mlmodelc");
    support::writeText(folder() / "vocab.json", "{}");
    support::writeText(folder() / "constants" / "table.bin", "t");
    row.change(folder());
    EXPECT_EQ(ModelFolderCompleteness::isComplete(folder(), names), row.complete);
    EXPECT_EQ(ModelFolderCompleteness::gaps(folder(), names), row.gaps);
  }
  // The whole folder as one entry: every compiled model below it and no
  // half-received file anywhere.
  EXPECT_TRUE(ModelFolderCompleteness::isEntryComplete(folder() / "constants"));
  // The other.bin.partial of the last row spoils the folder as a whole, although isComplete()
  // passed over it because no name covers it.
  EXPECT_FALSE(ModelFolderCompleteness::isEntryComplete(folder()));
  fs::remove(folder() / "other.bin.partial");
  EXPECT_TRUE(ModelFolderCompleteness::isEntryComplete(folder()));
  // With no names there is nothing to miss, so the answer is true.
  EXPECT_TRUE(ModelFolderCompleteness::isComplete(folder(), {}));
}

TEST_F(ModelFolderCompletenessTest, AFileReadOnlyWhenThereCountsOnceItsDownloadHasBegun) {
  support::writeText(folder() / "metadata.json", "{}");
  fs::create_directories(folder() / "Fused.mlmodelc");
  support::writeText(folder() / "tokenizer.json.partial", "{");
  // An empty Fused.mlmodelc folder already counts, and tokenizer.json.partial counts under its
  // final name. Only absent.json, with neither form on disk, drops out.
  EXPECT_EQ(ModelFolderCompleteness::begun(folder(), {"metadata.json", "Fused.mlmodelc", "tokenizer.json", "absent.json"}),
            (NameSet{"Fused.mlmodelc", "metadata.json", "tokenizer.json"}));
}

}  // namespace
}  // namespace aurelo
