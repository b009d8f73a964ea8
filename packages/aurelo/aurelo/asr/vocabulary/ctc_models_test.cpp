// The CTC keyword-spotting bundle: variants, the vocabulary's shapes and
// blank id, presence, download and load through a store, the direct load,
// and the vocabulary loader that tokenises every term with the bundle's
// tokenizer.
#include "aurelo/asr/vocabulary/ctc_models.h"

#include <gtest/gtest.h>

#include "aurelo/asr/vocabulary/custom_vocabulary.h"
#include "coreml/ml_error.h"
#include "foundation/error.h"
#include "log/log_sink.h"
#include "support/ctc_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::CtcModelBuilder;

// A folder the tests can spot with: pieces <unk> ▁ a b ▁a, blank 5.
support::CtcModelOptions smallModel() {
  // The two-part merge builds "▁a" from its halves, so a term starting with "a" encodes to the
  // single id 4 instead of 1 followed by 2.
  support::CtcModelOptions options;
  options.pieces = {"<unk>", "\u2581", "a", "b", "\u2581a"};
  options.merges = {"\u2581 a"};
  // Width 6 is the five pieces plus the blank. Adding a piece means widening these scores too,
  // because loading refuses a vocabulary whose blank id does not match the encoder's class count.
  options.codeScores = {CtcModelBuilder::peak(6, 5), CtcModelBuilder::peak(6, 4)};
  return options;
}

// A hub stand-in: copies what the repository folder lacks from `remote`,
// fails the first `failures` requests with a broken model, and opens what is
// on disk.
class RecordingStore : public AsrModelStore {
 public:
  // What one call asked for, kept so that a test can check how many requests were made, in which
  // order and for which folder.
  struct Request {
    std::string repoFolder;
    std::vector<std::string> names;
    fs::path directory;
    coreml::MLComputeUnits units;
  };

  // Works in a fixed order: record the request, copy the missing files, fail if told to, then open
  // the models from disk. The tests rely on that order for their request counts and for the files
  // a failed request leaves behind.
  Models loadModelsOnce(Repo repo, const std::vector<std::string>& names, const fs::path& directory,
                        coreml::MLComputeUnits units, const std::optional<std::string>& variant,
                        const ProgressHandler& progress) override {
    // Recorded before anything can throw, so a failed request counts as well; the retry test
    // expects two requests for one failure.
    requests.push_back({repo.folderName(), names, directory, units});
    if (remote) {
      // Copies all entries of the remote folder, not just the requested names. That is how a
      // request for one model also brings "vocab.json".
      for (const auto& entry : fs::directory_iterator(*remote)) {
        const fs::path target = directory / repo.folderName() / entry.path().filename();
        // An entry that already exists is left as it is, so a file changes here only after the
        // code under test has removed it.
        if (!fs::exists(target)) {
          fs::create_directories(target.parent_path());
          fs::copy(entry.path(), target, fs::copy_options::recursive);
        }
      }
    }
    // Comes after the copy, and counts down before throwing: with failures = 1 the first request
    // throws and the second one opens the models.
    if (failures > 0) {
      --failures;
      throw coreml::MLModelError(coreml::MLModelErrorCode::io, "broken");
    }
    // The models are really opened from the directory, so a test that loads successfully also
    // proves that the built files are usable.
    Models models = LocalModelStore().loadModelsOnce(repo, names, directory, units, variant, progress);
    // Drops models from the answer while their files stay on disk, which imitates a store that
    // reports success but returns an incomplete set.
    for (const std::string& name : withhold) models.erase(name);
    return models;
  }
  bool offlineMode() const override { return false; }
  // Throws a std::runtime_error, which failure() does not catch, so an unexpected fetch breaks the
  // test instead of passing as an expected message.
  std::string fetchFile(const net::URL&, const std::string&, int, double) override {
    throw std::runtime_error("no files are fetched for CTC models");
  }

  // While unset, nothing is copied and a request finds just what the test itself wrote.
  std::optional<fs::path> remote;
  int failures = 0;
  std::set<std::string> withhold;
  std::vector<Request> requests;
};

// Returns the description of the foundation::Error that f throws, or "" when f returns normally,
// so comparing with a message also fails if nothing was thrown. Exceptions of other types pass
// through to the test.
template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const foundation::Error& error) {
    return error.description();
  }
  return "";
}

class CtcModelsTest : public support::TempHomeTest {
 protected:
  // The folder used when download gets no target; files written here are what the code under test
  // finds as its cache.
  fs::path cacheFolder() const { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
};

TEST(CtcModelVariant, NamesRepositoriesAndRawValues) {
  EXPECT_EQ(allCtcModelVariants(), (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
  EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(repository(CtcModelVariant::ctc110m).folderName(), "parakeet-ctc-110m-coreml");
  EXPECT_EQ(repository(CtcModelVariant::ctc06b).folderName(), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(ctcModelVariant("ctc06b"), CtcModelVariant::ctc06b);
  EXPECT_EQ(ctcModelVariant(rawValue(CtcModelVariant::ctc110m)), CtcModelVariant::ctc110m);
  // Raw values match by exact case, so the upper-case spelling gives no variant.
  EXPECT_EQ(ctcModelVariant("CTC110M"), std::nullopt);
  EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, VocabularyShapesAndBlankId) {
  const std::string notTexts = "is not an object of token texts";
  // In accepted rows, entries counts the ids that were kept and blank is the largest of them plus
  // one. Keys that are not decimal ids are skipped: "x" in the first row leaves 2 entries and
  // blank 2.
  const struct Row {
    std::string json;
    size_t entries;  // 0: refused with `refusal`
    int blank;
    std::string refusal;
  } rows[] = {
      {R"({"0": "a", "1": "b", "x": "c"})", 2, 2, ""},
      {R"({"0": "a", "7": "b"})", 2, 8, ""},  // ids with gaps: the blank follows the largest
      {R"({"+1": "a", "1": "b", "0": "c"})", 2, 2, ""},
      {R"({"0": "a", "+-3": "b", "-+3": "c"})", 1, 1, ""},  // one sign only
      {R"(["a", "b"])", 0, 0, notTexts},
      {R"({"0": 5})", 0, 0, notTexts},
      {"3", 0, 0, notTexts},
      {"{}", 0, 0, "has no tokens"},
      {R"({"x": "a"})", 0, 0, "has no tokens"},
  };
  const fs::path folder = tempHome.root() / "ctc";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    support::writeText(folder / "vocab.json", row.json);
    if (row.entries == 0) {
      EXPECT_EQ(failure([&] { CtcModels::loadVocabulary(folder); }),
                "Failed to load ASR models: CTC vocabulary at " + (folder / "vocab.json").string() + " " + row.refusal);
      continue;
    }
    // The blank id depends on the vocabulary alone, so a bundle without loaded models is enough
    // here.
    CtcModels models;
    models.vocabulary = CtcModels::loadVocabulary(folder);
    EXPECT_EQ(models.vocabulary.size(), row.entries);
    EXPECT_EQ(models.blankId(), row.blank);
  }
  // The largest id an int holds leaves no blank id: refused, not wrapped
  // round to a negative class.
  support::writeText(folder / "vocab.json", R"({"0": "a", "2147483647": "b"})");
  // Loading the vocabulary itself accepts this id; the refusal comes from blankId(), where adding
  // one to 2147483647 would overflow an int.
  CtcModels widest;
  widest.vocabulary = CtcModels::loadVocabulary(folder);
  EXPECT_EQ(failure([&] { widest.blankId(); }),
            "Failed to load ASR models: CTC vocabulary id 2147483647 leaves no room for the blank id");
  // Text cut off in the middle is a parse error, which passes through in its own type rather than
  // as a loading failure; hence the wide std::exception.
  support::writeText(folder / "vocab.json", "{\"0\": ");
  EXPECT_THROW(CtcModels::loadVocabulary(folder), std::exception);
  fs::remove(folder / "vocab.json");
  EXPECT_EQ(failure([&] { CtcModels::loadVocabulary(folder); }),
            "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

TEST_F(CtcModelsTest, DownloadAsksTheHubOnlyForWhatIsMissing) {
  const fs::path remote = tempHome.root() / "remote";
  CtcModelBuilder::write(remote, smallModel());
  RecordingStore store;
  store.remote = remote;

  // Only the models: the vocabulary is missing, so both models are requested
  // one by one into the cache folder.
  support::CtcModelOptions modelsOnly = smallModel();
  // Leaves both models complete, so the vocabulary alone makes modelsExist false.
  modelsOnly.omit = {"vocab.json"};
  CtcModelBuilder::write(cacheFolder(), modelsOnly);
  EXPECT_FALSE(CtcModels::modelsExist(cacheFolder()));
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false, &store), cacheFolder());
  ASSERT_EQ(store.requests.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(store.requests[k].repoFolder, "parakeet-ctc-110m-coreml");
    // The request names the parent because the store appends the repository's folder name itself.
    // Passing the cache folder would nest one folder inside another.
    EXPECT_EQ(store.requests[k].directory, cacheFolder().parent_path());
    EXPECT_EQ(store.requests[k].units, coreml::MLComputeUnits::cpuAndNeuralEngine);
  }
  EXPECT_EQ(store.requests[0].names, std::vector<std::string>{"MelSpectrogram.mlmodelc"});
  EXPECT_EQ(store.requests[1].names, std::vector<std::string>{"AudioEncoder.mlmodelc"});

  // Present (the hub brought the vocabulary): nothing is asked.
  EXPECT_TRUE(CtcModels::modelsExist(cacheFolder()));
  // Cleared so that the next check sees just the requests of the second download.
  store.requests.clear();
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false, &store);
  EXPECT_TRUE(store.requests.empty());

  // Forced: the folder goes first, so a stray file does not survive.
  support::writeText(cacheFolder() / "stale.txt", "old");
  CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true, &store);
  // With the folder removed, both models are missing again, so there is one request for each as in
  // the first download.
  EXPECT_EQ(store.requests.size(), 2u);
  EXPECT_FALSE(fs::exists(cacheFolder() / "stale.txt"));
  EXPECT_TRUE(fs::exists(cacheFolder() / "AudioEncoder.mlmodelc"));
}

TEST_F(CtcModelsTest, LoadsThroughTheStore) {
  CtcModelBuilder::write(cacheFolder(), smallModel());
  RecordingStore store;
  const CtcModels models = CtcModels::load(cacheFolder(), CtcModelVariant::ctc110m, &store);
  // load asks for both models in a single request, unlike download, which asks for them one at a
  // time.
  ASSERT_EQ(store.requests.size(), 1u);
  EXPECT_EQ(store.requests[0].names, (std::vector<std::string>{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}));
  ASSERT_NE(models.melSpectrogram, nullptr);
  ASSERT_NE(models.encoder, nullptr);
  EXPECT_EQ(models.vocabulary.size(), 5u);
  EXPECT_EQ(models.blankId(), 5);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
  EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

  // The store now answers without an error but without the encoder, so load has to check the
  // returned set itself.
  store.withhold = {"AudioEncoder.mlmodelc"};
  EXPECT_EQ(failure([&] { CtcModels::load(cacheFolder(), CtcModelVariant::ctc110m, &store); }),
            "Failed to load ASR models: Failed to load CTC MelSpectrogram or AudioEncoder models");
}

TEST_F(CtcModelsTest, ABrokenModelIsFetchedAgainOnce) {
  const fs::path remote = tempHome.root() / "remote";
  CtcModelBuilder::write(remote, smallModel());
  CtcModelBuilder::write(cacheFolder(), smallModel());
  RecordingStore store;
  store.remote = remote;
  store.failures = 1;
  const CtcModels models = CtcModels::load(cacheFolder(), CtcModelVariant::ctc110m, &store);
  // One request failed and one repeated it; a third would mean that the repair ran more than once.
  EXPECT_EQ(store.requests.size(), 2u);
  EXPECT_NE(models.encoder, nullptr);
}

TEST_F(CtcModelsTest, RefusesAVocabularyOfAnotherWidthThanTheModel) {
  support::CtcModelOptions options = smallModel();
  options.vocabularyJson = R"({"0": "a", "1": "b"})";  // blank 2, but the model scores 6 classes
  CtcModelBuilder::write(cacheFolder(), options);
  const std::string expected =
      "Failed to load ASR models: CTC vocabulary (blank id 2) does not match the encoder's 6 output classes";
  // The same message is expected from both ways of loading, so the width check has to cover the
  // direct load and the load through the store.
  EXPECT_EQ(failure([&] { CtcModels::loadDirect(cacheFolder(), CtcModelVariant::ctc110m); }), expected);
  RecordingStore store;
  EXPECT_EQ(failure([&] { CtcModels::load(cacheFolder(), CtcModelVariant::ctc110m, &store); }), expected);
}

TEST_F(CtcModelsTest, DirectLoad) {
  // Captures the log for the whole test; scoped has to stay alive until the last check on the
  // entries.
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  support::CtcModelOptions options = smallModel();
  options.omit = {"MelSpectrogram.mlmodelc"};
  CtcModelBuilder::write(cacheFolder(), options);
  EXPECT_EQ(failure([&] { CtcModels::loadDirect(cacheFolder(), CtcModelVariant::ctc110m); }),
            "ASR model 'MelSpectrogram' not found at: " + (cacheFolder() / "MelSpectrogram.mlmodelc").string());
  // A missing mel model ends the load before the encoder is mentioned in the log.
  for (const auto& entry : sink->entries()) EXPECT_EQ(entry.message.find("AudioEncoder"), std::string::npos);

  // Writes a complete folder over the partial one, so the same call now succeeds.
  CtcModelBuilder::write(cacheFolder(), smallModel());
  const CtcModels models = CtcModels::loadDirect(cacheFolder(), CtcModelVariant::ctc110m);
  EXPECT_EQ(models.blankId(), 5);
  bool logged = false;
  for (const auto& entry : sink->entries())
    logged |= entry.message == "Successfully loaded CTC models directly (5 vocab tokens)";
  EXPECT_TRUE(logged);

  // A folder that does not open is compiled, and that failure passes on.
  support::writeText(cacheFolder() / "AudioEncoder.mlmodelc" / "model.mil", "not a program");
  EXPECT_THROW(CtcModels::loadDirect(cacheFolder(), CtcModelVariant::ctc110m), coreml::MLModelError);
}

TEST_F(CtcModelsTest, VocabularyWithCtcTokens) {
  CtcModelBuilder::write(cacheFolder(), smallModel());
  const fs::path file = tempHome.root() / "v.json";
  // The first term brings its own tokenIds and ctcTokenIds to show that neither survives: the
  // former are cleared and the latter are replaced by the tokenizer's result.
  support::writeText(file, R"({"minTermLength": 5, "terms": [
        {"text": "ab", "weight": 2, "aliases": ["ba"], "tokenIds": [9, 9], "ctcTokenIds": [7], "minSimilarity": 0.3},
        {"text": "b a"}, {"text": "zz"}]})");
  LocalModelStore store;
  // Expected ids: "ab" becomes "▁a", "b" and so 4, 3; "b a" becomes "▁", "b", "▁a" and so 1, 3, 4;
  // "zz" is the marker 1 and two times <unk>, 0.
  const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file, CtcModelVariant::ctc110m, &store);
  // "zz" has no piece of its own, but <unk> stands in: it still encodes.
  const std::vector<CustomVocabularyTerm> expected = {
      CustomVocabularyTerm("ab", 2.0f, std::vector<std::string>{"ba"}, std::nullopt, std::vector<std::int64_t>{4, 3}, 0.3f),
      CustomVocabularyTerm("b a", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 3, 4}),
      CustomVocabularyTerm("zz", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 0, 0}),
  };
  EXPECT_EQ(loaded.vocab.terms, expected);
  // Settings of the file outlive the replacement of the terms.
  EXPECT_EQ(loaded.vocab.minTermLength, 5);
  EXPECT_EQ(loaded.models.blankId(), 5);
  EXPECT_NE(loaded.models.encoder, nullptr);

  // Without the models nothing is loaded (this store cannot fetch them).
  fs::remove_all(cacheFolder() / "AudioEncoder.mlmodelc");
  EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(file, CtcModelVariant::ctc110m, &store), AsrModelsError);
}

}  // namespace
}  // namespace aurelo
