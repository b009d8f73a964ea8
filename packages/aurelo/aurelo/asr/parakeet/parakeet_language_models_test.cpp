/*
 * Checks loading, presence and downloading on small model folders written under a temporary home.
 * Three family types, each later one derived from the one before, are passed to the
 * ParakeetLanguageModels templates together with a store that serves files from disk and can fail,
 * withhold a model or copy in a fresh folder. The tests then compare what the store was asked for,
 * what the log sink caught, what is left on disk and the error texts. Requests and log entries
 * pile up within a test, so order and clearing matter to the expected values.
 */
#include "aurelo/asr/parakeet/parakeet_language_models.h"

#include <gtest/gtest.h>

#include "coreml/ml_error.h"
#include "log/log_sink.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::ParakeetModelBuilder;

// A family without a joint model or an int8 option.
struct PlainFamily {
  static constexpr int blankId = 1024;
  // Both derived families inherit this repository, so one folder written by the fixture serves all
  // three.
  static inline const Repo repo = Repo::parakeetV2;
  static constexpr const char* displayName = "Plain";
  static constexpr const char* loggerCategory = "PlainModels";
  static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
  static constexpr const char* encoderFileName = "Encoder.mlmodelc";
  static constexpr const char* decoderFileName = "Decoder.mlmodelc";
  static constexpr const char* vocabularyFileName = "tokens.json";
  static inline const std::optional<std::string> jointFileName = std::nullopt;
  static constexpr bool supportsInt8Encoder = false;
  static inline const std::optional<std::string> fp32EncoderFileName = std::nullopt;
};

// Two encoders and a joint.
struct DualFamily : PlainFamily {
  // Redeclared statics hide the inherited ones when looked up through DualFamily; blankId and the
  // preprocessor, encoder and decoder names stay those of PlainFamily.
  static constexpr const char* displayName = "Dual";
  static constexpr const char* loggerCategory = "DualModels";
  static constexpr const char* vocabularyFileName = "vocab.json";
  static inline const std::optional<std::string> jointFileName = "JointDecision.mlmodelc";
  static constexpr bool supportsInt8Encoder = true;
  static inline const std::optional<std::string> fp32EncoderFileName = "EncoderFp32.mlmodelc";
};

// The int8 option without a second encoder file.
struct Int8OnlyFamily : DualFamily {
  // supportsInt8Encoder remains true by inheritance, so asking for fp32 takes the fallback to
  // Encoder.mlmodelc.
  static inline const std::optional<std::string> fp32EncoderFileName = std::nullopt;
};

// The files on disk, recording every request; the first `failures` fail as
// a model that does not open. A folder that is gone is fetched from `remote`.
class RecordingStore : public AsrModelStore {
 public:
  Models loadModelsOnce(Repo repo, const std::vector<std::string>& names, const fs::path& directory,
                        coreml::MLComputeUnits units, const std::optional<std::string>& variant,
                        const ProgressHandler& progress) override {
    // Recorded before the failure check, so failed attempts count as requests too.
    requests.push_back(names);
    directories.push_back(directory);
    if (failures > 0) {
      --failures;
      throw coreml::MLModelError(coreml::MLModelErrorCode::io, "broken");
    }
    const fs::path folder = directory / repo.folderName();
    // Copies only into a folder that is missing, so a fetch takes place only once the old folder
    // is out of the way; without a remote, a missing folder stays missing.
    if (remote && !fs::exists(folder)) fs::copy(*remote, folder, fs::copy_options::recursive);
    Models models =
        LocalModelStore().loadModelsOnce(repo, names, directory, units, variant, progress);
    // Dropped after a successful load: the files stay on disk and only the returned map lacks
    // them, which reaches the loader's own null checks.
    for (const auto& name : withhold) models.erase(name);
    return models;
  }
  bool offlineMode() const override { return false; }
  std::string fetchFile(const net::URL&, const std::string&, int, double) override { return ""; }

  int failures = 0;
  std::vector<std::string> withhold;
  std::vector<std::vector<std::string>> requests;
  std::vector<fs::path> directories;
  std::optional<fs::path> remote;
};

class ParakeetLanguageModelsTest : public support::TempHomeTest {
 protected:
  // A family folder named as the repository's, with the given model files.
  fs::path writeFolder(const std::vector<std::string>& files, const std::string& vocabularyFile,
                       const std::string& vocabularyJson) {
    // The folder must carry the repository's name, since the loader goes to the parent and appends
    // that name again.
    const fs::path folder = tempHome.root() / "models" / Repo(Repo::parakeetV2).folderName();
    auto options = ParakeetModelBuilder::v3();
    // The first write leaves out the models; the loop adds each listed one by a separate write,
    // because one set of options holds a single encoder name and a folder may need two.
    options.omit = {options.preprocessorFile, options.encoderFile, options.decoderFile,
                    options.jointFile};
    options.vocabularyFile = vocabularyFile;
    options.vocabularyJson = vocabularyJson;
    ParakeetModelBuilder::write(folder, options);
    for (const auto& file : files) {
      auto one = ParakeetModelBuilder::v3();
      one.omit = {one.preprocessorFile, one.encoderFile, one.decoderFile, one.jointFile,
                  one.vocabularyFile};
      // The assignment renames the model and yields the new name, which is then taken off the omit
      // list. If the file has the builder's default name, that lifts the omission; if not, as for
      // a second encoder, the list holds just the old name and the renamed model is written
      // anyway.
      if (file.starts_with("Preprocessor"))
        one.omit.erase(one.preprocessorFile = file);
      else if (file.starts_with("Encoder"))
        one.omit.erase(one.encoderFile = file);
      else if (file.starts_with("Decoder"))
        one.omit.erase(one.decoderFile = file);
      else
        one.omit.erase(one.jointFile = file);
      ParakeetModelBuilder::write(folder, one);
    }
    return folder;
  }

  std::vector<std::string> familyLines(const std::string& category) const {
    std::vector<std::string> lines;
    // Lines logged under "DownloadUtils" by the request helpers are left out, so they do not upset
    // the counts below.
    for (const auto& entry : sink_->entries())
      if (entry.category == category) lines.push_back(entry.message);
    return lines;
  }

  // Declared before scoped_, which is built from it: members are initialised in declaration order.
  std::shared_ptr<oslog::CaptureSink> sink_ = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped_{sink_};
  RecordingStore store;
};

TEST_F(ParakeetLanguageModelsTest, FamilyWithoutJointLoadsWithTheDefaultEncoder) {
  const fs::path folder =
      writeFolder({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"}, "tokens.json",
                  R"({"0": "a", "x": "b", "2": "c", "+-3": "d"})");
  const auto models =
      ParakeetLanguageModels<PlainFamily>::load(folder, true, std::nullopt, {}, &store);
  EXPECT_FALSE(models.joint);
  EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder);
  // The keys "x" and "+-3" are not decimal numbers, so two of the four pieces survive.
  EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "a"}, {2, "c"}}));
  EXPECT_EQ(models.blankId, 1024);
  EXPECT_EQ(store.requests,
            (std::vector<std::vector<std::string>>{
                {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"}}));
  EXPECT_EQ(store.directories.front(), folder.parent_path());
  const auto lines = familyLines("PlainModels");
  // One line each for the start, the models, the vocabulary and the end; the vocabulary line at
  // index 2 is not compared.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Loading Plain models from: " + folder.string());
  EXPECT_EQ(lines[1], "Loaded preprocessor, encoder (default), decoder");
  EXPECT_EQ(lines[3], "Successfully loaded Plain models with 2 tokens");
}

TEST_F(ParakeetLanguageModelsTest, EncoderChoiceAndJoint) {
  const fs::path folder =
      writeFolder({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderFp32.mlmodelc",
                   "Decoder.mlmodelc", "JointDecision.mlmodelc"},
                  "vocab.json", R"(["a", "b"])");
  struct Row {
    bool int8;
    std::string encoder, line;
    bool int8Only;
  } rows[] = {
      {true, "Encoder.mlmodelc", "Loaded preprocessor, encoder (int8), decoder, and joint", false},
      {false, "EncoderFp32.mlmodelc", "Loaded preprocessor, encoder (fp32), decoder, and joint",
       false},
      {false, "Encoder.mlmodelc", "Loaded preprocessor, encoder (fp32), decoder, and joint", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoder + (row.int8Only ? " int8 only" : ""));
    store.requests.clear();
    // The two instantiations are unrelated types, so both branches are converted to their common
    // base to give the conditional one type.
    const ParakeetFamilyModels models =
        row.int8Only ? ParakeetFamilyModels(ParakeetLanguageModels<Int8OnlyFamily>::load(
                           folder, row.int8, {}, {}, &store))
                     : ParakeetFamilyModels(ParakeetLanguageModels<DualFamily>::load(
                           folder, row.int8, {}, {}, &store));
    EXPECT_TRUE(models.joint);
    EXPECT_EQ(store.requests.at(0),
              (std::vector<std::string>{"Preprocessor.mlmodelc", row.encoder, "Decoder.mlmodelc",
                                        "JointDecision.mlmodelc"}));
    // A load logs four lines and the sink keeps those of earlier rows, so the models line is third
    // from the end: index 1 of 4, then 5 of 8. Int8OnlyFamily inherits the DualModels category.
    EXPECT_EQ(familyLines("DualModels").at(familyLines("DualModels").size() - 3), row.line);
  }
}

TEST_F(ParakeetLanguageModelsTest, MissingPiecesFailWithTheirTexts) {
  const fs::path folder = writeFolder(
      {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
      "other.json", "[]");
  auto failure = [&](auto load) -> std::string {
    try {
      load();
    } catch (const AsrModelsError& error) {
      return error.description();
    }
    return "no error";
  };
  // The models load; only then is tokens.json found missing, as the folder holds other.json.
  EXPECT_EQ(
      failure([&] { ParakeetLanguageModels<PlainFamily>::load(folder, true, {}, {}, &store); }),
      "ASR model 'vocab.json' not found at: " + (folder / "tokens.json").string());
  // vocab.json is absent as well, but the joint check comes before the vocabulary read and decides
  // the error.
  store.withhold = {"JointDecision.mlmodelc"};
  EXPECT_EQ(
      failure([&] { ParakeetLanguageModels<DualFamily>::load(folder, true, {}, {}, &store); }),
      "Failed to load ASR models: Failed to load Dual joint model");
  store.withhold = {"Decoder.mlmodelc"};
  EXPECT_EQ(
      failure([&] { ParakeetLanguageModels<DualFamily>::load(folder, true, {}, {}, &store); }),
      "Failed to load ASR models: Failed to load Dual models (preprocessor, encoder, or "
      "decoder missing)");
  store.withhold = {};
  support::writeText(folder / "vocab.json", "{\"0\": 5}");
  EXPECT_EQ(
      failure([&] { ParakeetLanguageModels<DualFamily>::load(folder, true, {}, {}, &store); }),
      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary "
      "format");
}

TEST_F(ParakeetLanguageModelsTest, BrokenModelIsFetchedAgainOnceAndPutBackWhenThatFails) {
  const fs::path folder = writeFolder(
      {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"}, "tokens.json", "[\"a\"]");
  // Copied before stale.txt is written, so that file marks the old folder and is absent from a
  // fetched one.
  store.remote = tempHome.root() / "remote";
  fs::copy(folder, *store.remote, fs::copy_options::recursive);
  support::writeText(folder / "stale.txt", "x");
  // One failure for the first request and one for the repeat after the repair, which makes the
  // load throw.
  store.failures = 2;
  EXPECT_THROW(ParakeetLanguageModels<PlainFamily>::load(folder, true, {}, {}, &store),
               coreml::MLModelError);
  EXPECT_EQ(store.requests.size(), 2u);
  EXPECT_TRUE(fs::exists(folder / "stale.txt"));  // the fetch failed: the old copy is back
  // Only the first request fails now; the repeat succeeds from the remote copy, bringing the
  // running total from 2 to 4.
  store.failures = 1;
  EXPECT_NO_THROW(ParakeetLanguageModels<PlainFamily>::load(folder, true, {}, {}, &store));
  EXPECT_EQ(store.requests.size(), 4u);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));  // replaced by the fresh fetch
}

TEST_F(ParakeetLanguageModelsTest, FolderGivenWithATrailingSeparatorIsTheSameFolder) {
  const fs::path folder = writeFolder(
      {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc"}, "tokens.json", "[\"a\"]");
  for (const char* suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    const fs::path given = folder.string() + suffix;
    store.directories.clear();
    EXPECT_NO_THROW(ParakeetLanguageModels<PlainFamily>::load(given, true, {}, {}, &store));
    EXPECT_EQ(store.directories, std::vector<fs::path>{folder.parent_path()});
    // The folder is complete, so this returns early; std::filesystem::path compares "f/" and "f"
    // as different, so equality proves the separator is gone.
    EXPECT_EQ(ParakeetLanguageModels<PlainFamily>::download(given, true, false, false, {}, &store), folder);
  }
}

TEST_F(ParakeetLanguageModelsTest, PresenceAndDownloadLists) {
  const fs::path folder = writeFolder({"Preprocessor.mlmodelc", "EncoderFp32.mlmodelc",
                                       "Decoder.mlmodelc", "JointDecision.mlmodelc"},
                                      "vocab.json", "[]");
  EXPECT_TRUE(ParakeetLanguageModels<DualFamily>::modelsExist(
      folder));  // the full-precision encoder suffices
  EXPECT_FALSE(ParakeetLanguageModels<Int8OnlyFamily>::modelsExist(folder));
  EXPECT_EQ(ParakeetLanguageModels<DualFamily>::download(folder, true, true, false, {}, &store),
            folder);
  EXPECT_TRUE(store.requests.empty());  // already present

  // With no remote set, the store cannot fill this folder and the download throws, but the
  // requested names have been recorded.
  const fs::path empty = tempHome.root() / "elsewhere" / Repo(Repo::parakeetV2).folderName();
  fs::create_directories(empty);
  EXPECT_THROW(ParakeetLanguageModels<DualFamily>::download(empty, true, true, false, {}, &store),
               AsrModelsError);
  EXPECT_EQ(
      store.requests.at(0),
      (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder.mlmodelc",
                                "EncoderFp32.mlmodelc", "JointDecision.mlmodelc"}));
  store.requests.clear();
  EXPECT_THROW(ParakeetLanguageModels<DualFamily>::download(empty, false, true, false, {}, &store),
               AsrModelsError);
  EXPECT_EQ(
      store.requests.at(0),
      (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "EncoderFp32.mlmodelc",
                                "Encoder.mlmodelc", "JointDecision.mlmodelc"}));

  // force removes what was there and asks the store even when the files exist.
  store.requests.clear();
  EXPECT_THROW(ParakeetLanguageModels<DualFamily>::download(folder, true, false, true, {}, &store),
               AsrModelsError);
  // The folder was removed before the request, so the repair has no old copy to put back.
  EXPECT_FALSE(fs::exists(folder / "vocab.json"));
  EXPECT_EQ(store.requests.size(), 1u);  // files the store lacks are not fetched twice
}

}  // namespace
}  // namespace aurelo
