/*
 * Checks how a bundle is found, completed, replaced and loaded, with a fake hub in place of the
 * real one and a temporary home for the cache. Most hub tests publish a whole bundle, put a
 * damaged or older one in the cache, and look at what a download leaves on disk. The offline
 * switch is shared by the whole process, so the fixture saves it before each test and restores it
 * afterwards.
 */
#include "aurelo/asr/paraformer/paraformer_models.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/paraformer/paraformer_manager.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "support/immutable_flag.h"
#include "support/ml_program_package.h"
#include "support/paraformer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::ParaformerModelBuilder;

class ParaformerModelsTest : public support::TempHomeTest {
 protected:
  // Without the restore in TearDown, a test that goes offline would change how later tests in the
  // same process behave.
  void SetUp() override { wasOffline_ = ModelHub::offlineMode(); }
  void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

  fs::path cached() const { return ModelHub::defaultModelsDirectory() / "paraformer-large-zh"; }
  // The bundle as the hub offers it.
  void publish(testing::FakeHub& hub) {
    const fs::path published = tempHome.root() / "published";
    ParaformerModelBuilder::write(published, {});
    // Directories are skipped because the hub holds files only; the path relative to the bundle
    // keeps the folder structure in each name.
    for (const auto& entry : fs::recursive_directory_iterator(published))
      if (entry.is_regular_file())
        hub.addFile(Repo(Repo::paraformerLargeZh).remotePath(), fs::relative(entry.path(), published).string(),
                    support::readText(entry.path()));
  }

 private:
  bool wasOffline_ = false;
};

TEST(ParaformerPrecision, RawValuesAreExact) {
  EXPECT_EQ(paraformerPrecisionFromRawValue("fp16"), ParaformerPrecision::fp16);
  EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
  // Near misses in case, an unsupported width and the empty string must all be refused rather than
  // mapped to a default.
  for (const char* raw : {"fp32", "FP16", "Int8", ""}) EXPECT_FALSE(paraformerPrecisionFromRawValue(raw)) << raw;
  EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");
}

TEST_F(ParaformerModelsTest, APresentBundleIsUsedWithoutTheHub) {
  testing::FakeHub hub(tempHome);
  ParaformerModelBuilder::write(cached(), {});
  std::vector<double> progress;
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, false,
                                       [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); }),
            cached());
  // Neither a request nor a progress report may happen when the folder is already complete.
  EXPECT_EQ(hub.server.requestCount(), 0u);
  EXPECT_TRUE(progress.empty());
  // Each precision needs its own encoder and decoder, and the vocabulary.
  fs::remove_all(cached() / "ParaformerDecoder_int8.mlmodelc");
  // The same folder is complete for fp16 and incomplete for int8, since only the int8 decoder is
  // gone. The vocabulary, removed next, is shared, so its loss makes fp16 incomplete too.
  EXPECT_TRUE(ParaformerModels::modelsExist(cached(), ParaformerPrecision::fp16));
  EXPECT_FALSE(ParaformerModels::modelsExist(cached(), ParaformerPrecision::int8));
  fs::remove(cached() / "vocab.json");
  EXPECT_FALSE(ParaformerModels::modelsExist(cached(), ParaformerPrecision::fp16));
}

TEST_F(ParaformerModelsTest, AnIncompleteBundleIsCompletedFromTheHub) {
  testing::FakeHub hub(tempHome);
  publish(hub);
  // A single missing file is enough to make the bundle incomplete and send the download to the
  // hub.
  ParaformerModelBuilder::write(cached(), {.omit = {"vocab.json"}});
  ModelHub::setOfflineMode(false);
  const ParaformerModels models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16, nullptr);
  EXPECT_GT(hub.server.requestCount(), 0u);
  EXPECT_EQ(models.vocabulary.at(3), "\u4f60");
  // Both precisions come whatever was asked.
  EXPECT_TRUE(ParaformerModels::modelsExist(cached(), ParaformerPrecision::int8));
}

TEST_F(ParaformerModelsTest, ABundleCutOffAtAnyOfItsFilesIsCompletedAndThenLoads) {
  testing::FakeHub hub(tempHome);
  publish(hub);
  ModelHub::setOfflineMode(false);
  const fs::path published = tempHome.root() / "published";
  // Each pass damages one file of an otherwise whole copy, so a file that the completeness check
  // overlooked would show up under its own trace name.
  for (const auto& entry : fs::recursive_directory_iterator(published)) {
    if (!entry.is_regular_file()) continue;
    const fs::path cut = fs::relative(entry.path(), published);
    SCOPED_TRACE(cut.string());
    // Starting from a fresh copy keeps the repair of the previous pass from hiding or causing a
    // failure in this one.
    fs::remove_all(cached());
    fs::create_directories(cached().parent_path());
    fs::copy(published, cached(), fs::copy_options::recursive);
    const std::string whole = support::readText(entry.path());
    fs::remove(cached() / cut);
    // Leaves the state of a broken transfer: the final name is absent and half of the bytes lie
    // beside it under ".partial".
    support::writeText(cached() / (cut.string() + ".partial"), whole.substr(0, whole.size() / 2));
    // The 16-bit encoder and decoder are the unsuffixed ones.
    const std::string top = cut.begin()->string();
    // The precision asked for must be one that needs the damaged file. Asking for int8 with a file
    // of the fp16 encoder missing would find the bundle complete and fetch nothing. Files used by
    // both precisions are tested with int8.
    const bool fp16 = top == "ParaformerEncoder.mlmodelc" || top == "ParaformerDecoder.mlmodelc";
    EXPECT_NO_THROW(ParaformerModels::downloadAndLoad(fp16 ? ParaformerPrecision::fp16 : ParaformerPrecision::int8, nullptr));
    // Loading alone would not prove the repair; the file must match the published one byte for
    // byte.
    EXPECT_EQ(support::readText(cached() / cut), whole);
  }
}

TEST_F(ParaformerModelsTest, AForcedDownloadReplacesTheBundleOnlyWhenItSucceeds) {
  testing::FakeHub hub(tempHome);
  publish(hub);
  ParaformerModelBuilder::write(cached(), {.vocabularyJson = "[\"old\"]"});
  ModelHub::setOfflineMode(true);
  // Going offline makes the forced download fail, and the old vocabulary must still be there
  // afterwards.
  EXPECT_THROW(ParaformerModels::download(ParaformerPrecision::int8, true, nullptr), DownloadError);
  EXPECT_EQ(support::readText(cached() / "vocab.json"), "[\"old\"]");

  ModelHub::setOfflineMode(false);
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8, true, nullptr), cached());
  EXPECT_NE(support::readText(cached() / "vocab.json"), "[\"old\"]");
  EXPECT_TRUE(ParaformerModels::modelsExist(cached(), ParaformerPrecision::int8));
  // Nothing is left beside the bundle.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cached().parent_path())) names.push_back(entry.path().filename());
  // A temporary or set-aside folder left next to the bundle would appear as a second name here.
  EXPECT_EQ(names, std::vector<std::string>{"paraformer-large-zh"});
}

TEST_F(ParaformerModelsTest, AForcedDownloadDeletesTheOldBundleOnlyOnceTheNewOneIsInPlace) {
  testing::FakeHub hub(tempHome);
  publish(hub);
  ParaformerModelBuilder::write(cached(), {.vocabularyJson = "[\"old\"]"});
  // One file of the old bundle cannot be deleted, as a file another user
  // owns would be: deleting the old bundle first would leave neither.
  const fs::path pinned = cached() / "pinned";
  support::writeText(pinned, "x");
  if (!support::setImmutable(pinned, true)) GTEST_SKIP() << "the file system cannot make a file immutable";
  ModelHub::setOfflineMode(false);
  // The exception is held back rather than left to escape, because the immutable flag has to be
  // cleared first; otherwise the temporary home could not be deleted.
  std::exception_ptr failure;
  try {
    ParaformerModels::download(ParaformerPrecision::int8, true, nullptr);
  } catch (...) {
    failure = std::current_exception();
  }
  // Clears from the parent folder down, since the pinned file may have been moved out of the
  // bundle's folder along with the old bundle.
  support::clearImmutableBelow(cached().parent_path());
  // The download has to succeed even though part of the old bundle could not be deleted.
  EXPECT_FALSE(failure);
  EXPECT_TRUE(ParaformerModels::modelsExist(cached(), ParaformerPrecision::int8));
  EXPECT_NE(support::readText(cached() / "vocab.json"), "[\"old\"]");
}

TEST_F(ParaformerModelsTest, AModelPresentOnlyAsAPackageIsCompiledOnLoad) {
  const fs::path folder = tempHome.root() / "bundle";
  ParaformerModelBuilder::write(folder, {.omit = {"ParaformerCifAlphas.mlmodelc"}});
  // A predictor of its own: half a token's weight on every voiced frame.
  using Type = support::MLProgramPackage::Type;
  // The graph averages the 512 values of each frame, compares the mean with 0.5, and turns the yes
  // or no into a weight of 0.5 or 0. The fixed 128 frames match the bucket that the nine frames of
  // speech below are given.
  support::MLProgramPackage package;
  package.input("enc_out", {1, 128, 512})
      .intsConstant("axes", {2})
      .boolConstant("drop", false)
      .floatConstant("half", 0.5f)
      .stringConstant("to_float", "fp32")
      .op("reduce_mean", "level", Type::fp32, {1, 128}, {{"x", "enc_out"}, {"axes", "axes"}, {"keep_dims", "drop"}})
      .op("greater", "voiced", Type::boolean, {1, 128}, {{"x", "level"}, {"y", "half"}})
      .op("cast", "weight", Type::fp32, {1, 128}, {{"x", "voiced"}, {"dtype", "to_float"}})
      .op("mul", "alphas", Type::fp32, {1, 128}, {{"x", "weight"}, {"y", "half"}});
  package.write(folder / "ParaformerCifAlphas.mlpackage", "alphas", {1, 128});

  // Only compiled models count as present, so the folder is incomplete here although load can use
  // it.
  EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
  const ParaformerManager paraformer(ParaformerModels::load(folder, ParaformerPrecision::int8));
  // At 0.5 a frame, every two voiced frames fire once: two frames of id 3 give one character and
  // four of id 5 give two. The usual predictor gives one character per run, so the doubled one
  // proves that this package was used.
  EXPECT_EQ(paraformer.transcribe(support::frameSpeech({{3, 2}, {0, 1}, {5, 4}, {0, 2}})), "\u4f60\u4e16\u4e16");
  EXPECT_FALSE(fs::exists(folder / "ParaformerCifAlphas.mlmodelc"));  // compiled elsewhere
}

TEST_F(ParaformerModelsTest, LoadingNamesAMissingModelAndReadsEitherVocabularyForm) {
  const fs::path folder = tempHome.root() / "bundle";
  ParaformerModelBuilder::write(folder, {.omit = {"ParaformerEncoder_int8.mlmodelc"}});
  try {
    ParaformerModels::load(folder, ParaformerPrecision::int8);
    ADD_FAILURE() << "loaded";
  } catch (const ASRError& error) {
    // The message gives the model's name for the chosen precision, without a file extension.
    EXPECT_EQ(error.message(), "Paraformer model not found: ParaformerEncoder_int8");
  }
  struct Row {
    const char* json;
    ModelBundle::Vocabulary vocabulary;
    bool loads;
  };
  // In an array the position is the id. In an object the key is, so "five" is skipped as no number
  // while "-2" is kept. A value that is not a string makes the whole file invalid instead of being
  // skipped.
  const Row rows[] = {
      {"[\"a\", \"b\"]", {{0, "a"}, {1, "b"}}, true},
      {"{\"5\": \"x\", \"five\": \"y\", \"-2\": \"z\"}", {{5, "x"}, {-2, "z"}}, true},
      {"7", {}, false},
      {"not json", {}, false},
      {"[\"a\", 3]", {}, false},
      {"{\"1\": 2}", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    support::writeText(folder / "vocab.json", row.json);
    if (row.loads) {
      EXPECT_EQ(ModelBundle::loadVocabulary(folder), row.vocabulary);
      continue;
    }
    try {
      ModelBundle::loadVocabulary(folder);
      ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.message(), "Failed to parse vocab.json (expected array or dict)");
    }
  }
  fs::remove(folder / "vocab.json");
  // A missing file is reported as a PlatformError, not as the ASRError used for contents that
  // cannot be parsed.
  EXPECT_THROW(ModelBundle::loadVocabulary(folder), foundation::PlatformError);
}

}  // namespace
}  // namespace aurelo
