// Owned model folders: the layout told by the files present, the two
// vocabulary forms, the order of the loads and the loader's messages, on
// real folders (empty model folders where only existence counts, small
// Parakeet-shaped ML Programs where models are loaded).
#include "modelry/owned_parakeet_models.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "coreml/ml_error.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace modelry {
namespace {

namespace fs = std::filesystem;
using Layout = OwnedParakeetModels::Layout;
using support::ParakeetModelBuilder;

// The element is pasted in as it is, so it must already be JSON: a string needs its own quotes. A
// count of 2 with 1 gives [1,1], and a count of 0 gives [].
std::string countedArray(int count, const std::string& element) {
  std::string json = "[";
  for (int i = 0; i < count; ++i) json += (i ? "," : "") + element;
  return json + "]";
}

class OwnedParakeetModelsTest : public support::TempHomeTest {
 protected:
  // A folder holding empty model folders of these names and, when given, a vocabulary file.
  fs::path folder(const std::string& name, const std::set<std::string>& models,
                  const std::optional<std::string>& vocabulary = std::nullopt,
                  const std::string& vocabularyFile = "parakeet_vocab.json") {
    fs::path dir = tempHome.root() / name;
    fs::create_directories(dir);
    // Empty folders are enough for layout(), which looks at names only. load() gets past its
    // existence check with them and then fails in the model loader, so they suit only failures
    // that come earlier.
    for (const auto& model : models) fs::create_directories(dir / (model + ".mlmodelc"));
    if (vocabulary) support::writeText(dir / vocabularyFile, *vocabulary);
    return dir;
  }

  // Unlike folder(), this has the builder write models that can be loaded, for tests that must get
  // past the first of them.
  fs::path modelFolder(const std::string& name, support::ParakeetModelOptions options) {
    fs::path dir = tempHome.root() / name;
    ParakeetModelBuilder::write(dir, options);
    return dir;
  }

  // Puts the domain in front of the message so that a test also sees which layer failed.
  // Exceptions that are not a foundation::Error pass through and fail the test, and "loaded"
  // matches none of the expected messages.
  static std::string loadFailure(const fs::path& from) {
    try {
      OwnedParakeetModels::load(from);
    } catch (const foundation::Error& error) {
      return error.domain() + ": " + error.description();
    }
    return "loaded";
  }
};

// Covers the precedence of the joint names, the need for both Japanese files, and the entry count
// at 8191, 8192 and 8193. The rows with 8192 numbers and with no usable vocabulary show that
// layout() counts without checking: the first is still a v3, the others fall back to v2.
TEST_F(OwnedParakeetModelsTest, LayoutFollowsTheFilesPresent) {
  const std::string v3Size = countedArray(8192, "\"a\"");
  struct Row {
    std::set<std::string> models;
    std::optional<std::string> vocabulary;
    std::optional<Layout> expected;
  } rows[] = {
      {{"JointDecisionv3", "Encoder", "Preprocessor", "Decoder"}, std::nullopt, Layout::v3},
      {{"JointDecisionv3", "Jointerv2", "Decoderv2"}, std::nullopt, Layout::v3},
      {{"Jointerv2", "Decoderv2"}, std::nullopt, Layout::japanese},
      {{"Jointerv2"}, std::nullopt, std::nullopt},
      {{"Jointerv2", "JointDecision", "Encoder"}, std::nullopt, Layout::v2},
      {{"Encoder", "Preprocessor", "Decoder"}, std::nullopt, std::nullopt},
      {{"JointDecision"}, v3Size, Layout::tdtCtc110m},
      {{"JointDecision", "Preprocessor", "Decoder"}, std::nullopt, Layout::tdtCtc110m},
      {{"JointDecision", "Encoder"}, v3Size, Layout::v3SharedJointName},
      {{"JointDecision", "Encoder"}, countedArray(8192, "1"), Layout::v3SharedJointName},
      {{"JointDecision", "Encoder"}, countedArray(8191, "\"a\""), Layout::v2},
      {{"JointDecision", "Encoder"}, countedArray(8193, "\"a\""), Layout::v2},
      {{"JointDecision", "Encoder"}, "8192", Layout::v2},
      {{"JointDecision", "Encoder"}, "not json", Layout::v2},
      {{"JointDecision", "Encoder"}, std::nullopt, Layout::v2},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    // A numbered folder per row keeps the files of one row from changing the layout of the next.
    // The increment is sound inside the macro because EXPECT_EQ evaluates its arguments once.
    EXPECT_EQ(OwnedParakeetModels::layout(folder("layout" + std::to_string(n++), row.models, row.vocabulary)),
              row.expected);
  }
}

// An empty array has the size 0, which differs from no size at all. A lone string is valid JSON
// but has no entries to count, and the last row stands for a file that does not exist.
TEST_F(OwnedParakeetModelsTest, VocabularySizeCountsTopLevelEntries) {
  struct Row {
    std::optional<std::string> text;
    std::optional<std::size_t> expected;
  } rows[] = {
      {"[]", 0},      {"[1, \"a\", null]", 3}, {R"({"0": "a", "x": 2})", 2},
      {"\"a\"", std::nullopt}, {"{", std::nullopt}, {std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    fs::path file = tempHome.root() / ("vocab" + std::to_string(n++) + ".json");
    // Rows without text write nothing, so the path then names a missing file.
    if (row.text) support::writeText(file, *row.text);
    EXPECT_EQ(OwnedParakeetModels::vocabularySize(file), row.expected);
  }
}

TEST_F(OwnedParakeetModelsTest, LoadsAV3FolderWithItsComputeUnits) {
  // Ten keys leave five entries: "x", "1x" and "+-3" are no decimal ids, 2147483648 is one too
  // large, and "01" wins over "1" because it sorts first. "+5" and "-2" show that a sign is
  // accepted.
  auto options = ParakeetModelBuilder::v3();
  // Of two keys naming one id, the first in byte order ("01") is kept; an id
  // beyond the int range is no id.
  options.vocabularyJson =
      R"({"0": "a", "x": "b", "+5": "c", "-2": "d", "1x": "e", "+-3": "f", "1": "q", "01": "p",)"
      R"( "2147483648": "g", "-2147483648": "h"})";
  aurelo::AsrModels models = OwnedParakeetModels::load(modelFolder("v3", options));
  EXPECT_EQ(models.version, aurelo::AsrModelVersion::v3);
  // Asserted rather than expected, because the lines below dereference these pointers.
  ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
  EXPECT_FALSE(models.ctcHead);
  EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  // The preprocessor alone runs on the CPU only, although the bundle's own configuration names the
  // neural engine too.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.joint->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  // The lowest int is written as a difference because the literal 2147483648 does not fit an int.
  EXPECT_EQ(models.vocabulary, (aurelo::Vocabulary{{0, "a"}, {5, "c"}, {-2, "d"}, {1, "p"}, {-2147483647 - 1, "h"}}));
}

TEST_F(OwnedParakeetModelsTest, GenerationsHandOnTheirEngineVersion) {
  auto small = ParakeetModelBuilder::tdtCtc110m();
  small.vocabularyJson = R"(["a", "b"])";
  aurelo::AsrModels fused = OwnedParakeetModels::load(modelFolder("small", small));
  EXPECT_EQ(fused.version, aurelo::AsrModelVersion::tdtCtc110m);
  // No encoder is loaded for this generation, so code that uses the bundle must expect a null
  // pointer here.
  EXPECT_FALSE(fused.encoder);
  EXPECT_FALSE(fused.ctcHead);
  EXPECT_EQ(fused.vocabulary, (aurelo::Vocabulary{{0, "a"}, {1, "b"}}));

  auto japanese = ParakeetModelBuilder::v3();
  japanese.decoderFile = "Decoderv2.mlmodelc";
  japanese.jointFile = "Jointerv2.mlmodelc";
  // Has to change together with the decoder and joint names: once those two mark the folder as
  // Japanese, load() looks for "vocab.json".
  japanese.vocabularyFile = "vocab.json";
  japanese.vocabularyJson = R"(["ja"])";
  fs::path ja = modelFolder("ja", japanese);
  support::writeText(ja / "parakeet_vocab.json", "not json");  // not read for this generation
  aurelo::AsrModels jaModels = OwnedParakeetModels::load(ja);
  EXPECT_EQ(jaModels.version, aurelo::AsrModelVersion::tdtJa);
  EXPECT_TRUE(jaModels.encoder);
  EXPECT_EQ(jaModels.vocabulary, (aurelo::Vocabulary{{0, "ja"}}));

  auto shared = ParakeetModelBuilder::v3();
  shared.jointFile = "JointDecision.mlmodelc";
  // The count must be exactly 8192. With the joint named "JointDecision", one entry fewer would
  // make the folder a v2.
  shared.vocabularyJson = countedArray(8192, "\"t\"");
  EXPECT_EQ(OwnedParakeetModels::load(modelFolder("shared", shared)).version, aurelo::AsrModelVersion::v3);
}

TEST_F(OwnedParakeetModelsTest, FailuresCarryTheLoadersMessagesInLoadOrder) {
  const std::string owned = "Modelry.OwnedSpeechModelError: ";
  const std::string missing = owned + "Local speech model is incomplete. Reinstall it in Models (missing ";
  const std::string invalid = owned + "Invalid local speech model vocabulary. Reinstall it in Models.";
  const std::string empty = owned + "Local speech model vocabulary is empty.";
  const std::set<std::string> v2 = {"Encoder", "Preprocessor", "JointDecision"};
  // Each row breaks one step and expects the message of the earliest failing one. The folder with
  // only "JointDecision" also lacks its preprocessor and decoder, yet the bad vocabulary is
  // reported. With "JointDecision" and "Decoder" the missing encoder is not an error, since that
  // layout has none, so the preprocessor is named.
  struct Row {
    std::set<std::string> models;
    std::optional<std::string> vocabulary;
    std::string expected;  // the whole text, or a prefix ending in "..."
  } rows[] = {
      {{"Encoder", "Decoder"}, R"(["a"])",
       owned + "Local speech model is incomplete or unsupported. Reinstall it in Models."},
      {{"JointDecisionv3"}, R"(["a", 1])", invalid},
      {{"JointDecisionv3"}, R"({"0": "a", "1": 2})", invalid},
      {{"JointDecisionv3"}, "7", invalid},
      {{"JointDecision", "Encoder"}, countedArray(8192, "1"), invalid},
      {{"JointDecisionv3"}, R"({"x": "b"})", empty},
      {{"JointDecisionv3"}, "[]", empty},
      {{"JointDecisionv3"}, "{}", empty},
      {{"JointDecisionv3"}, "{", foundation::domains::kSystem + std::string(": ...")},
      {{"JointDecisionv3"}, std::nullopt, foundation::domains::kSystem + std::string(": ...")},
      // The vocabulary is read before any model.
      {{"JointDecision"}, R"(["a", 1])", invalid},
      {{"JointDecisionv3", "Preprocessor", "Decoder"}, R"(["a"])", missing + "Encoder)."},
      {{"JointDecision", "Decoder"}, R"(["a"])", missing + "Preprocessor)."},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    std::string failure = loadFailure(folder("fail" + std::to_string(n++), row.models, row.vocabulary));
    // The text after the domain comes from the layers below and is not pinned down here; the three
    // dots are cut off and the rest compared as a prefix.
    if (row.expected.ends_with("...")) {
      EXPECT_TRUE(failure.starts_with(row.expected.substr(0, row.expected.size() - 3))) << failure;
    } else {
      EXPECT_EQ(failure, row.expected);
    }
  }
}

// Needs models that load: with empty folders the encoder would fail before the decoder was looked
// for.
TEST_F(OwnedParakeetModelsTest, MissingDecoderIsReportedOnlyAfterEncoderAndPreprocessorLoaded) {
  auto options = ParakeetModelBuilder::v3();
  options.jointFile = "JointDecision.mlmodelc";
  options.blankId = 1024;
  // One entry is far from 8192, so the folder is a v2.
  options.vocabularyJson = R"(["a"])";
  options.omit = {"Decoder.mlmodelc"};
  fs::path v2 = modelFolder("v2", options);
  EXPECT_EQ(loadFailure(v2),
            "Modelry.OwnedSpeechModelError: Local speech model is incomplete. Reinstall it in Models (missing Decoder).");
  // An encoder that cannot load fails first, with the model loader's own error.
  fs::remove_all(v2 / "Encoder.mlmodelc");
  // The folder is put back empty so that layout() still sees an encoder. Without it the folder
  // would count as tdtCtc110m, the encoder would be skipped and the missing decoder reported
  // again.
  fs::create_directories(v2 / "Encoder.mlmodelc");
  // The decoder is still missing, so getting the model loader's error shows that the encoder is
  // loaded before the decoder is checked.
  EXPECT_THROW(OwnedParakeetModels::load(v2), coreml::MLModelError);
}

}  // namespace
}  // namespace modelry
