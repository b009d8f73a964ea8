// Custom vocabulary end to end in the live recogniser: a Parakeet-shaped
// folder that misspells a word and a CTC folder that hears it right, both
// reading the same token audio, a vocabulary file loaded with its CTC
// tokens, and the confirmed windows rescored through the real spotter and
// rescorer.
#include <gtest/gtest.h>

#include "aurelo/asr/vocabulary/ctc_keyword_spotter.h"
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"
#include "support/ctc_model_builder.h"
#include "support/live_speech_test_support.h"

namespace aurelo::live_test {
namespace {

namespace fs = std::filesystem;
using support::CtcModelBuilder;

// Audio codes: 33-35 are "▁van te lo" spoken, which the Parakeet folder
// writes "▁ban tel ow"; 44-46 are "▁van ta ge", written right.
constexpr const char* kParakeetVocabulary =
    R"({"33": "\u2581ban", "34": "tel", "35": "ow", "44": "\u2581van", "45": "ta", "46": "ge"})";

support::CtcModelOptions ctcModel() {
  support::CtcModelOptions options;
  options.pieces = {"<unk>", "\u2581", "\u2581van", "te", "lo", "ta", "ge"};  // blank 7
  options.merges = {"v a", "va n", "\u2581 van", "t e", "l o", "t a", "g e"};
  const auto row = [](int winner) { return CtcModelBuilder::peak(8, winner, -30.0f); };
  options.codeScores.assign(47, row(7));
  options.codeScores[33] = options.codeScores[44] = row(2);
  options.codeScores[34] = row(3);
  options.codeScores[35] = row(4);
  options.codeScores[45] = row(5);
  options.codeScores[46] = row(6);
  return options;
}

// "bantelow" as frames 36-38, "vantage" as frames 60-62, silence around.
std::vector<float> speech() {
  return ParakeetModelBuilder::tokenWaveform(
      {{0, 36}, {33, 1}, {34, 1}, {35, 1}, {0, 21}, {44, 1}, {45, 1}, {46, 1}, {0, 37}});
}

class CtcVocabularyBoostingTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = kParakeetVocabulary;
    const fs::path parakeet = tempHome.root() / "models" / "parakeet-tdt-0.6b-v3";
    ParakeetModelBuilder::write(parakeet, options);
    live.loadModels(AsrModels::load(parakeet, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                    std::nullopt, {}, &store));
    CtcModelBuilder::write(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), ctcModel());
    support::writeText(vocabularyFile, "# the product\nVantelo\n");
  }

  // What the recogniser writes without any vocabulary.
  std::vector<Update> plainUpdates() {
    SlidingWindowAsrManager plain(frameWindows(0.75, 0.0));
    plain.loadModels(AsrModels::load(tempHome.root() / "models" / "parakeet-tdt-0.6b-v3", std::nullopt,
                                     AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt, {}, &store));
    plain.startStreaming();
    auto channel = plain.transcriptionUpdates();
    const std::vector<float> audio = speech();
    feed(plain, audio, 0, audio.size());
    EXPECT_EQ(plain.finish(), "bantelow vantage");
    return pendingUpdates(*channel);
  }

  LocalModelStore store;
  fs::path vocabularyFile = tempHome.root() / "vocabulary.txt";
  SlidingWindowAsrManager live{frameWindows(0.75, 0.0)};  // every window confirms
};

TEST_F(CtcVocabularyBoostingTest, AMisrecognisedTermTakesTheVocabularysSpellingAndANearMissStays) {
  const auto loaded = CustomVocabularyContext::loadWithCtcTokens(vocabularyFile, CtcModelVariant::ctc110m, &store);
  ASSERT_EQ(loaded.vocab.terms.size(), 1u);
  EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds, (std::vector<std::int64_t>{2, 3, 4}));
  live.configureVocabularyBoosting(loaded.vocab, loaded.models);
  live.startStreaming();
  auto updates = live.transcriptionUpdates();
  const std::vector<float> audio = speech();
  feed(live, audio, 0, audio.size());

  EXPECT_EQ(live.finish(), "Vantelo vantage");
  const std::vector<Update> rescored = pendingUpdates(*updates);
  const std::vector<Update> plain = plainUpdates();
  ASSERT_EQ(rescored.size(), plain.size());
  bool replaced = false;
  for (size_t k = 0; k < rescored.size(); ++k) {
    SCOPED_TRACE(k);
    // Only the text changes: the tokens and their stream timings are as decoded.
    EXPECT_EQ(rescored[k].tokenIds, plain[k].tokenIds);
    EXPECT_EQ(rescored[k].tokenTimings, plain[k].tokenTimings);
    if (plain[k].text.find("bantelow") == std::string::npos) {
      EXPECT_EQ(rescored[k].text, plain[k].text);
      continue;
    }
    replaced = true;
    EXPECT_EQ(rescored[k].text.find("bantelow"), std::string::npos);
    EXPECT_NE(rescored[k].text.find("Vantelo"), std::string::npos);
    // One word for one word: each still lines up with its timing, and the
    // replaced word's starts where "▁ban" was heard (frame 36, one frame of
    // emission delay earlier).
    const auto words = VocabularyRescorer::buildWordTimings(rescored[k].tokenTimings);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front().word, "bantelow");
    EXPECT_DOUBLE_EQ(words.front().startTime, 35 * 0.08);
    size_t spaces = size_t(std::count(rescored[k].text.begin(), rescored[k].text.end(), ' '));
    EXPECT_EQ(spaces + 1, words.size());
  }
  EXPECT_TRUE(replaced);
}

TEST_F(CtcVocabularyBoostingTest, WithoutATokenizerTheWindowsKeepTheirText) {
  const auto loaded = CustomVocabularyContext::loadWithCtcTokens(vocabularyFile, CtcModelVariant::ctc110m, &store);
  fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
  EXPECT_THROW(live.configureVocabularyBoosting(loaded.vocab, loaded.models), CtcTokenizer::Error);
  live.startStreaming();
  const std::vector<float> audio = speech();
  feed(live, audio, 0, audio.size());
  EXPECT_EQ(live.finish(), "bantelow vantage");
}

}  // namespace
}  // namespace aurelo::live_test
