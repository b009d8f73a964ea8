// The keyword spotter on small CTC model folders: log-probabilities of the
// audio at the right frames whatever the models' input type and output
// layout, the faults of malformed models, long audio in merged chunks, and
// the term loop's rules.
#include "aurelo/asr/vocabulary/ctc_keyword_spotter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/asr/asr_error.h"
#include "support/ctc_model_builder.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::CtcModelBuilder;
using support::ParakeetModelBuilder;

// Pieces <unk> ▁van te lo; blank 4. Code 0 is silence (blank), codes 1-3
// are the three pieces of "vantelo", code 4 scores "▁van" and "te" alike.
// Every other class scores 30 below the winner, as peaked as CTC output is.
constexpr int kClasses = 5;
constexpr int kBlank = 4;

support::CtcModelOptions vantelo() {
  support::CtcModelOptions options;
  options.pieces = {"<unk>", "\u2581van", "te", "lo"};
  options.merges = {"v a", "va n", "\u2581 van", "t e", "l o"};
  std::vector<float> tie(kClasses, -30.0f);
  tie[1] = tie[2] = 0.0f;
  options.codeScores = {CtcModelBuilder::peak(kClasses, kBlank, -30), CtcModelBuilder::peak(kClasses, 1, -30),
                        CtcModelBuilder::peak(kClasses, 2, -30), CtcModelBuilder::peak(kClasses, 3, -30), tie};
  return options;
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
  return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, minTermLength);
}

CustomVocabularyTerm term(const std::string& text, std::vector<std::int64_t> ctcTokens) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ctcTokens));
}

// 10 silent frames, "vantelo" over frames 10-15 (two frames a piece), silence to 4 s.
std::vector<float> spokenVantelo() {
  std::vector<float> audio = ParakeetModelBuilder::tokenWaveform({{0, 10}, {1, 2}, {2, 2}, {3, 2}});
  audio.resize(64000, 0.0f);
  return audio;
}

class CtcKeywordSpotterTest : public support::TempHomeTest {
 protected:
  CtcKeywordSpotter spotter(const support::CtcModelOptions& options, std::optional<int> blankId = std::nullopt) {
    const fs::path folder = tempHome.root() / ("ctc" + std::to_string(++folders_));
    CtcModelBuilder::write(folder, options);
    CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const int blank = blankId.value_or(models.blankId());
    return CtcKeywordSpotter(std::move(models), blank);
  }

 private:
  int folders_ = 0;
};

TEST_F(CtcKeywordSpotterTest, FindsAKeywordWhereItIsSpoken) {
  const auto result = spotter(vantelo()).spotKeywordsWithLogProbs(
      spokenVantelo(), vocabularyOf({term("Vantelo", {1, 2, 3}), term("Lotevan", {3, 2, 1})}), std::nullopt);
  // 4 s of a 15 s call: ceil(64000 / (240000 / 188)) frames of the output.
  ASSERT_EQ(result.totalFrames, 51);
  ASSERT_EQ(result.logProbs.size(), 51u);
  EXPECT_DOUBLE_EQ(result.frameDuration, 64000.0 / 51 / 16000);
  EXPECT_NEAR(result.logProbs[9][kBlank], 0.0f, 1e-4f);
  EXPECT_NEAR(result.logProbs[10][1], 0.0f, 1e-4f);
  EXPECT_NEAR(result.logProbs[10][kBlank], -30.0f, 1e-3f);
  EXPECT_NEAR(result.logProbs[15][3], 0.0f, 1e-4f);

  // The shortest alignment: the last frame of "▁van" to the first of "lo".
  // The pieces in another order leave two of three unheard: no detection.
  ASSERT_EQ(result.detections.size(), 1u);
  const auto& hit = result.detections[0];
  EXPECT_EQ(hit.term.text, "Vantelo");
  EXPECT_EQ(hit.startFrame, 11);
  EXPECT_EQ(hit.endFrame, 15);
  EXPECT_EQ(hit.totalFrames, 51);
  EXPECT_DOUBLE_EQ(hit.startTime, 11 * result.frameDuration);
  EXPECT_DOUBLE_EQ(hit.endTime, 15 * result.frameDuration);
  EXPECT_GT(hit.score, -0.01f);
}

TEST_F(CtcKeywordSpotterTest, AudioThatIsNotNumbersIsRefusedBeforeTheModelsRun) {
  const auto spotting = spotter(vantelo());
  auto audio = spokenVantelo();
  audio[3] = NAN;
  const auto vocabulary = vocabularyOf({term("Vantelo", {1, 2, 3})});
  try {
    spotting.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    ADD_FAILURE() << "accepted";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), "ASR processing failed: audio holds samples that are not finite numbers or are out of range");
  }
  EXPECT_EQ(spotting.spotKeywordsWithLogProbs(spokenVantelo(), vocabulary, std::nullopt).detections.size(), 1u);
}

TEST_F(CtcKeywordSpotterTest, EveryInputTypeAndOutputLayoutGivesTheSameFrames) {
  const auto reference =
      spotter(vantelo()).spotKeywordsWithLogProbs(spokenVantelo(), vocabularyOf({}), std::nullopt).logProbs;
  const struct Row {
    const char* name;
    void (*change)(support::CtcModelOptions&);
  } rows[] = {
      {"float16 audio", [](support::CtcModelOptions& o) { o.float16Audio = true; }},
      {"audio of one dimension", [](support::CtcModelOptions& o) { o.rankOneAudio = true; }},
      {"scores by class", [](support::CtcModelOptions& o) { o.classMajorOutput = true; }},
      {"normalised scores", [](support::CtcModelOptions& o) { o.scoresName = "ctc_head_output"; }},
      {"no mel length", [](support::CtcModelOptions& o) { o.melLengthOutput = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::CtcModelOptions options = vantelo();
    row.change(options);
    const auto logProbs =
        spotter(options).spotKeywordsWithLogProbs(spokenVantelo(), vocabularyOf({}), std::nullopt).logProbs;
    ASSERT_EQ(logProbs.size(), reference.size());
    for (size_t t = 0; t < logProbs.size(); ++t)
      for (size_t v = 0; v < size_t(kClasses); ++v) EXPECT_NEAR(logProbs[t][v], reference[t][v], 1e-5f) << t;
  }
}

TEST_F(CtcKeywordSpotterTest, MalformedModelsFailWithTheirFault) {
  const struct Row {
    const char* name;
    void (*change)(support::CtcModelOptions&);
    std::optional<int> blankId;
    std::string message;
  } rows[] = {
      {"no mel features", [](support::CtcModelOptions& o) { o.melName = "features"; }, std::nullopt,
       "Missing melspectrogram_features from CTC MelSpectrogram model"},
      {"no CTC output", [](support::CtcModelOptions& o) { o.scoresName = "logits"; }, std::nullopt,
       "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
      // A blank that is not the last class would score every keyword wrongly.
      {"blank inside the classes", [](support::CtcModelOptions&) {}, 3,
       "CTC output has 5 classes; blank id 3 must be the last"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::CtcModelOptions options = vantelo();
    row.change(options);
    try {
      spotter(options, row.blankId).spotKeywordsWithLogProbs(spokenVantelo(), vocabularyOf({}), std::nullopt);
      ADD_FAILURE() << "spotted";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      EXPECT_EQ(error.message(), row.message);
    }
  }
  EXPECT_TRUE(spotter(vantelo()).spotKeywordsWithLogProbs({}, vocabularyOf({}), std::nullopt).logProbs.empty());
}

TEST_F(CtcKeywordSpotterTest, LongAudioRunsInChunksWhoseOverlapIsAveraged) {
  const CtcKeywordSpotter spotting = spotter(vantelo());
  // Exactly one call's worth is one window of 188 frames.
  const std::vector<float> full = ParakeetModelBuilder::tokenWaveform({{2, 188}});
  EXPECT_EQ(spotting.spotKeywordsWithLogProbs({full.begin(), full.begin() + 240000}, vocabularyOf({}), std::nullopt)
                .totalFrames,
            188);

  // One sample more: a second chunk from sample 208000 (26 frames), whose
  // first 25 overlap the first chunk's last 25. The first chunk's last frame
  // is half padding (code 1); the second's reads code 2 there: the merged
  // frame holds the mean of the two.
  std::vector<float> longer(full.begin(), full.begin() + 240001);
  const auto result = spotting.spotKeywordsWithLogProbs(longer, vocabularyOf({}), std::nullopt);
  ASSERT_EQ(result.totalFrames, 189);
  EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188 / 16000);
  EXPECT_NEAR(result.logProbs[187][1], std::log(0.5f), 1e-4f);
  EXPECT_NEAR(result.logProbs[187][2], std::log(0.5f), 1e-4f);
  EXPECT_NEAR(result.logProbs[186][2], 0.0f, 1e-4f);
  EXPECT_NEAR(result.logProbs[188][kBlank], 0.0f, 1e-4f);
}

TEST(CtcKeywordSpotter, TermLoopRules) {
  // Frames: blank, the three tokens at log-probability -11 each, blank.
  CtcFrames logProbs(5, std::vector<float>(kClasses, -30.0f));
  logProbs[0][kBlank] = logProbs[4][kBlank] = 0.0f;
  for (int t = 1; t <= 3; ++t) logProbs[size_t(t)][size_t(t)] = -11.0f;
  const CtcKeywordSpotter spotting(CtcModels{}, kBlank);
  const auto spotted = [&](std::vector<CustomVocabularyTerm> terms, std::optional<float> minScore,
                           std::int64_t minTermLength = 3) {
    std::vector<std::string> found;
    for (const auto& hit : spotting.spotKeywordsFromLogProbs(logProbs, 0.08, vocabularyOf(terms, minTermLength), minScore)
                               .detections)
      found.push_back(hit.term.text);
    return found;
  };
  using Found = std::vector<std::string>;
  // The default bar is -15; a given one of -10 holds for three tokens and
  // drops by one per token past three.
  EXPECT_EQ(spotted({term("three", {1, 2, 3})}, std::nullopt), Found{"three"});
  EXPECT_EQ(spotted({term("three", {1, 2, 3})}, -10.0f), Found{});
  // A fourth position (a wildcard here, scored as nothing) lowers the bar to -11.
  EXPECT_EQ(spotted({term("four", {1, 2, 3, -1})}, -10.0f), Found{"four"});
  // Too short, or no tokens to look for (an empty CTC list is not replaced
  // by the main recogniser's ids).
  EXPECT_EQ(spotted({term("ab", {1, 2, 3})}, std::nullopt), Found{});
  EXPECT_EQ(spotted({term("ab", {1, 2, 3})}, std::nullopt, 2), Found{"ab"});
  EXPECT_EQ(spotted({CustomVocabularyTerm("main", std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 2, 3},
                                          std::vector<std::int64_t>{})},
                    std::nullopt),
            Found{});
  EXPECT_EQ(spotted({CustomVocabularyTerm("main", std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 2, 3})},
                    std::nullopt),
            Found{"main"});

  const auto hit = spotting.spotKeywordsFromLogProbs(logProbs, 0.08, vocabularyOf({term("three", {1, 2, 3})}), std::nullopt)
                       .detections.at(0);
  EXPECT_EQ(hit.startFrame, 1);
  EXPECT_EQ(hit.endFrame, 4);
  EXPECT_DOUBLE_EQ(hit.endTime, 4 * 0.08);
  EXPECT_NEAR(hit.score, -11.0f, 1e-4f);
  EXPECT_TRUE(spotting.spotKeywordsFromLogProbs({}, 0.08, vocabularyOf({term("three", {1})}), std::nullopt)
                  .detections.empty());
}

TEST(CtcKeywordSpotter, LogSoftmax) {
  const CtcFrames logits{{2.0f, 0.0f}, {}};
  const float lse = std::log(std::exp(1.0f) + 1.0f);
  const CtcFrames plain = CtcKeywordSpotter::applyLogSoftmax(logits, 1, 2.0f, 0.0f);
  EXPECT_NEAR(plain[0][0], 1.0f - lse, 1e-6f);
  EXPECT_NEAR(plain[0][1], -lse, 1e-6f);
  EXPECT_TRUE(plain[1].empty());
  const CtcFrames biased = CtcKeywordSpotter::applyLogSoftmax(logits, 1, 2.0f, 0.5f);
  EXPECT_NEAR(biased[0][0], plain[0][0], 1e-6f);
  EXPECT_NEAR(biased[0][1], plain[0][1] - 0.5f, 1e-6f);
  // A blank id outside the frame is left alone.
  EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(logits, 7, 2.0f, 0.5f), plain);
}

}  // namespace
}  // namespace aurelo
