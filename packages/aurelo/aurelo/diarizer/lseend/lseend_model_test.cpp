/*
 * Checks the model wrapper from its parameter block up to fetching from a hub, using small models
 * written to a temporary folder. One default configuration feeds nearly all of it: it is decoded
 * directly for the metadata, state and input tests, and written into model folders for the loading
 * tests. The loading tests compare exact error cases and texts, and watch a state value that grows
 * with each call to prove that state is carried. The download tests serve the same built model
 * from a fake hub and count its requests.
 */
#include "aurelo/diarizer/lseend/lseend_model.h"

#include <gtest/gtest.h>

#include "aurelo/diarizer/lseend/lseend_error.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/model_hub.h"
#include "foundation/json.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "support/lseend_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::LSEENDModelBuilder;

// Catches only LSEENDError; another exception type leaves the helper and fails the test through
// the framework. The exact text is compared, so rewording a message means updating these tests.
void expectLSEENDError(const std::function<void()>& call, LSEENDError::Case expected, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.errorCase(), expected);
    EXPECT_EQ(error.description(), text);
  }
}

// Reads by element index, so padding between rows never shows up in the comparison.
std::vector<float> values(const coreml::MLMultiArray& array) {
  std::vector<float> out;
  for (int64_t i = 0; i < array.count(); ++i) out.push_back(float(array[i]));
  return out;
}

// Decoded afresh on each call, so a test can alter its copy freely. It equals the metadata of a
// model built with default options.
LSEENDMetadata metadata() { return LSEENDMetadata::decodeJSON(LSEENDModelBuilder::defaultConfig().dump()); }

TEST(LSEENDMetadataTest, DecodesSnakeOrFieldKeysAndDerivesTheSizes) {
  const LSEENDMetadata m = metadata();
  EXPECT_EQ(m.chunkSize, 10);
  EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
  EXPECT_EQ(m.maxNspks, 4);
  EXPECT_EQ(m.convKernelSize, 3);
  // (10 - 1) * 10 + 2 * 10 + 1 = 111: nine steps of 10 mel frames between output frames, 10
  // context frames on both sides, and the centre frame.
  EXPECT_EQ(m.melFrames(), 111);
  // 8 units over 2 heads.
  EXPECT_EQ(m.headDim(), 4);
  EXPECT_EQ(LSEENDMetadata::decodeJSON(m.encodeJSON()), m);

  LSEENDMetadata sizes = m;
  sizes.contextSize = 7;
  // Only the context changed: 90 + 14 + 1 = 105.
  EXPECT_EQ(sizes.melFrames(), 105);
  // Covers a value between powers, an exact power that must not be doubled, the smallest size, and
  // one just past a power.
  for (const auto& [win, fft] : {std::pair{400, 512}, {512, 512}, {1, 1}, {513, 1024}}) {
    sizes.winLength = win;
    EXPECT_EQ(sizes.nFFT(), fft) << win;
  }
  auto config = LSEENDModelBuilder::defaultConfig();
  config.erase("conv_delay");
  EXPECT_THROW(LSEENDMetadata::decodeJSON(config.dump()), foundation::JSONError);
  // The key is present again, so this failure comes from its type and not from its absence.
  config["conv_delay"] = "two";
  EXPECT_THROW(LSEENDMetadata::decodeJSON(config.dump()), foundation::JSONError);
  EXPECT_THROW(LSEENDMetadata::decodeJSON("not json"), foundation::JSONError);
}

TEST(LSEENDStateTest, StartsZeroAndCopiesAreIndependent) {
  LSEENDState state(metadata());
  EXPECT_EQ(state.encRetKv->shape(), (std::vector<int64_t>{1, 1, 2, 4, 4}));
  EXPECT_EQ(state.cnnWindow->shape(), (std::vector<int64_t>{1, 8, 4}));
  EXPECT_EQ(state.decRetKv->shape(), (std::vector<int64_t>{1, 4, 2, 4, 4}));
  for (const auto& array : state.arrays()) EXPECT_EQ(values(*array), std::vector<float>(size_t(array->count()), 0.0f));
  // The value 7 marks the original; the copy then gets 9 at the same place, which must not show
  // through.
  state.cnnWindow->setValue(3, 7.0);
  LSEENDState copy = state.copy();
  copy.cnnWindow->setValue(3, 9.0);
  EXPECT_EQ((*state.cnnWindow)[3], 7.0);
  // Plain assignment copies the pointers, so a write through one state is visible in the other,
  // unlike copy().
  LSEENDState shared = state;
  shared.encRetScale->setValue(0, 2.0);
  EXPECT_EQ((*state.encRetScale)[0], 2.0);
  // Moves values into the existing arrays. The reset further down then clears state alone, which
  // shows that the two still do not share storage.
  copy.copy(state);
  EXPECT_EQ((*state.cnnWindow)[3], 9.0);
  state.reset();
  EXPECT_EQ((*state.cnnWindow)[3], 0.0);
  EXPECT_EQ((*copy.cnnWindow)[3], 9.0);
}

TEST(LSEENDInputTest, ServesItsEightNamesAndChecksSizes) {
  const LSEENDMetadata m = metadata();
  LSEENDInput input(m);
  EXPECT_EQ(input.featureNames(), (std::set<std::string>{"features", "enc_kv", "enc_scale", "enc_conv_cache",
                                                          "cnn_window", "dec_kv", "dec_scale", "valid_mask"}));
  // An output name must not be served as an input.
  EXPECT_FALSE(input.featureValue("probs"));
  // This and the next check compare pointers, not values: the array read as cnn_window must be the
  // very one that receives cnn_window_new, or the state would not carry over.
  EXPECT_EQ(input.featureValue("cnn_window")->multiArrayValue(), input.state().cnnWindow);
  EXPECT_EQ(input.predictionOptions().outputBackings.at("cnn_window_new"), input.state().cnnWindow);
  EXPECT_EQ(input.predictionOptions().outputBackings.at("probs"), input.outputProbs());

  const std::vector<float> mel(size_t(m.melFrames() * m.nMels), 0.5f);
  std::vector<float> mask(10, 1.0f);
  // Three zero entries and no explicit count, so the warm-up is derived as 3. The next load uses
  // the same mask but passes 5, which takes precedence.
  mask[0] = mask[1] = mask[2] = 0;
  input.loadInputs(mel, mask);
  EXPECT_EQ(input.warmupFrames, 3);
  input.loadInputs(mel, mask, 5);
  EXPECT_EQ(input.warmupFrames, 5);
  // The mask is filled first, so this fails before the mel frames are touched.
  expectLSEENDError([&] { input.loadInputs(mel, std::vector<float>(11, 1.0f)); },
                    LSEENDError::Case::invalidInputSize, "Input size mismatch: new=11 expected=10");
  // The mask has the right length and goes in as 2.0; the mel frames fail against 111 * 64 = 7104
  // and keep the 0.5 from the earlier load.
  expectLSEENDError([&] { input.loadInputs(std::vector<float>(7), std::vector<float>(10, 2.0f)); },
                    LSEENDError::Case::invalidInputSize, "Input size mismatch: new=7 expected=7104");
  // The mask that passed is in; the mel frames are not.
  EXPECT_EQ((*input.decoderMask())[0], 2.0);
  EXPECT_EQ((*input.melFeatures())[0], 0.5);

  LSEENDState other(m);
  // Passing by value copies only the pointers, so other still names the live arrays and can be
  // compared with the rebound backing.
  input.setState(other);
  EXPECT_EQ(input.predictionOptions().outputBackings.at("dec_kv_new"), other.decRetKv);
}

class LSEENDModelTest : public support::TempHomeTest {
 protected:
  // The counter gives each model its own folder, so a test can build several without one
  // overwriting another.
  fs::path folder(const support::LSEENDModelOptions& options = {}) {
    const fs::path path = tempHome.root() / ("m" + std::to_string(count_++) + ".mlmodelc");
    LSEENDModelBuilder::write(path, options);
    return path;
  }
  int count_ = 0;
};

TEST_F(LSEENDModelTest, PredictionsCarryTheStateThroughTheOutputBackings) {
  const LSEENDModel model(folder(), coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(model.metadata(), metadata());
  LSEENDInput input(model.metadata());
  const std::vector<float> mel(size_t(111 * 64), 0.0f);
  // The mask has no zeros, so the warm-up of 2 comes only from the argument, leaving 8 frames of 4
  // speakers.
  input.loadInputs(mel, std::vector<float>(10, 1.0f), 2);
  EXPECT_EQ(model.predict(input).size(), size_t(8 * 4));
  // The built model raises this value by one per call, which makes it a call counter: it reads 1
  // and 2 after the first two predictions.
  EXPECT_EQ((*input.state().encRetScale)[0], 1.0);
  input.warmupFrames = 0;
  EXPECT_EQ(model.predict(input).size(), size_t(10 * 4));
  EXPECT_EQ((*input.state().encRetScale)[0], 2.0);
  // Everything discarded: the model still runs and the state advances.
  input.warmupFrames = 10;
  EXPECT_TRUE(model.predict(input).empty());
  input.warmupFrames = 12;
  EXPECT_TRUE(model.predict(input).empty());
  // Four calls in all, including the two that returned nothing. A warm-up of 12 exceeds the chunk
  // of 10 and must behave like 10.
  EXPECT_EQ((*input.state().encRetScale)[0], 4.0);
  input.resetState();
  EXPECT_EQ((*input.state().encRetScale)[0], 0.0);
}

TEST_F(LSEENDModelTest, RefusesAModelWithoutConfigOrWithMisshapenState) {
  expectLSEENDError([&] { LSEENDModel(folder({.omitConfig = true}), coreml::MLComputeUnits::cpuOnly); },
                    LSEENDError::Case::initializationFailed, "No `config` found in model metadata");
  // The message names the first output that differs, with the model's shape and the one the state
  // needs.
  expectLSEENDError([&] { LSEENDModel(folder({.misshapenState = true}), coreml::MLComputeUnits::cpuOnly); },
                    LSEENDError::Case::initializationFailed,
                    "Model output enc_scale_new has shape [1, 2], the state needs [1, 1]");
  auto config = LSEENDModelBuilder::defaultConfig();
  config.erase("n_heads");
  // A missing key surfaces as the decoder's own JSONError, not wrapped in an LSEENDError.
  EXPECT_THROW(LSEENDModel(folder({.config = config.dump()}), coreml::MLComputeUnits::cpuOnly), foundation::JSONError);
  // A zero head count would divide by zero in headDim, so it has to be refused before the trial
  // state is built. The hop length shapes no state array, yet zero is refused there too.
  for (const char* key : {"n_heads", "chunk_size", "hop_length"}) {
    config = LSEENDModelBuilder::defaultConfig();
    config[key] = 0;
    expectLSEENDError([&] { LSEENDModel(folder({.config = config.dump()}), coreml::MLComputeUnits::cpuOnly); },
                      LSEENDError::Case::initializationFailed, "Unsupported LS-EEND model configuration");
  }
  // A state the model would write differently sized is caught at load too.
  config = LSEENDModelBuilder::defaultConfig();
  // A delay of 3 is within the allowed range but makes the state's cnnWindow [1, 8, 6] instead of
  // [1, 8, 4], so the refusal comes from the output shape comparison.
  config["conv_delay"] = 3;
  EXPECT_THROW(LSEENDModel(folder({.config = config.dump()}), coreml::MLComputeUnits::cpuOnly), LSEENDError);
}

TEST_F(LSEENDModelTest, FindsTheVariantsModelInItsRepositoryFolder) {
  using Names = ModelNames::LSEEND;
  const fs::path base = tempHome.root() / "Models";
  const fs::path location = LSEENDModel::modelLocation(Names::defaultVariant, Names::defaultStep, base);
  // Spelled out in full on purpose as a check: a changed path would make models already in a cache
  // impossible to find.
  EXPECT_EQ(location, base / "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc");
  // A complete model is already in place and no fake hub is set up, so the load has to succeed
  // from disk.
  LSEENDModelBuilder::write(location);
  const auto model = LSEENDModel::loadFromHuggingFace(Names::defaultVariant, Names::defaultStep, base);
  EXPECT_EQ(model->metadata().chunkSize, 10);
}

TEST_F(LSEENDModelTest, FetchesAMissingModelFromTheHubIntoItsRepositoryFolder) {
  using Names = ModelNames::LSEEND;
  testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  LSEENDModelBuilder::write(published);
  const Repo repo = Names::repo(Names::Variant::ami);
  const std::string remote = *repo.subPath() + "/" + Names::fileName(Names::Variant::ami, Names::StepSize::step300ms);
  // Each file is published under the path the loader asks for: the repository's subfolder, the
  // model's file name, then the path inside the model folder.
  for (const auto& entry : fs::recursive_directory_iterator(published))
    if (entry.is_regular_file())
      hub.addFile(repo.remotePath(), remote + "/" + fs::relative(entry.path(), published).string(),
                  support::readText(entry.path()));
  const fs::path base = tempHome.root() / "Models";
  const auto model = LSEENDModel::loadFromHuggingFace(Names::Variant::ami, Names::StepSize::step300ms, base);
  EXPECT_EQ(model->metadata().nMels, 64);
  // modelLocation and the loader build the path separately; this confirms that they agree after a
  // real fetch.
  EXPECT_TRUE(fs::exists(LSEENDModel::modelLocation(Names::Variant::ami, Names::StepSize::step300ms, base)));

  // Nothing published for this step: the hub's answer comes through.
  EXPECT_ANY_THROW(LSEENDModel::loadFromHuggingFace(Names::Variant::ami, Names::StepSize::step500ms, base));
}

// A download cut off while any one file of the model was arriving is
// completed with that file alone, and the model then loads; offline the
// error names the file, and the folder is kept.
TEST_F(LSEENDModelTest, AModelCutOffAtAnyOfItsFilesIsCompletedAndThenLoads) {
  using Names = ModelNames::LSEEND;
  // The test switches the global offline setting back and forth, so this guard is declared before
  // anything else and is destroyed last, even when an assertion ends the test early.
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  LSEENDModelBuilder::write(published);
  const Repo repo = Names::repo(Names::Variant::ami);
  const std::string fileName = Names::fileName(Names::Variant::ami, Names::StepSize::step300ms);
  const std::string remote = *repo.subPath() + "/" + fileName + "/";
  testing::publishFolder(hub, repo.remotePath(), published, remote);
  const fs::path base = tempHome.root() / "Models";
  const fs::path location = LSEENDModel::modelLocation(Names::Variant::ami, Names::StepSize::step300ms, base);
  const auto files = testing::filesBelow(published);
  ASSERT_GE(files.size(), 3u);  // the program, its marker and its weights at least
  for (const fs::path& cut : files) {
    SCOPED_TRACE(cut.string());
    testing::cutOffCopy(published, location, cut);
    // Offline goes first in each round, while the file is still missing; going online first would
    // complete the folder and leave nothing to report.
    ModelHub::setOfflineMode(true);
    try {
      LSEENDModel::loadFromHuggingFace(Names::Variant::ami, Names::StepSize::step300ms, base);
      ADD_FAILURE() << "loaded offline";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
      // Exactly one entry is expected, the model folder's name followed by the cut file's relative
      // path, so the intact files must not be listed.
      EXPECT_EQ(e.missing(), std::vector<std::string>{location.filename().string() + "/" + cut.generic_string()});
    }
    // The failed offline load must leave the partial download where it was.
    EXPECT_TRUE(fs::exists(location / (cut.string() + ".partial")));

    ModelHub::setOfflineMode(false);
    auto requests = [&](const fs::path& file) {
      return hub.server.requestCount(testing::FakeHub::fileTarget(repo.remotePath(), remote + file.generic_string()));
    };
    // The hub's counts add up over the rounds, so each round compares against a snapshot taken
    // just before the online load.
    std::vector<size_t> before;
    for (const fs::path& file : files) before.push_back(requests(file));
    EXPECT_EQ(LSEENDModel::loadFromHuggingFace(Names::Variant::ami, Names::StepSize::step300ms, base)->metadata(),
              metadata());
    EXPECT_EQ(support::readText(location / cut), support::readText(published / cut));
    // One request for the cut file and none for the others: the loader filled the gap and did not
    // fetch the whole folder again.
    for (size_t k = 0; k < files.size(); ++k)
      EXPECT_EQ(requests(files[k]) - before[k], files[k] == cut ? 1u : 0u) << files[k];
  }
}

}  // namespace
}  // namespace aurelo
