// The live recogniser's vocabulary hook: confirmed windows, and only they,
// go through the keyword spotter and the rescorer (scripted here), and the
// rescored texts are what the updates, the confirmed text and finish() carry.
#include <gtest/gtest.h>

#include <mutex>

#include "support/live_speech_test_support.h"

namespace aurelo::live_test {
namespace {

// Records what a call receives, then plays the next entry of `answers`; once that list is empty
// the answer is logProbs, so a test scripts just the calls that should go wrong. Recording comes
// first, which means a call that throws is counted too.
class ScriptedSpotter : public WindowKeywordSpotter {
 public:
  enum class Answer { logProbs, empty, fault };

  WindowCtcLogProbs spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                             const CustomVocabularyContext& customVocabulary,
                                             std::optional<float> minScore) override {
    std::lock_guard lock(mu_);
    sampleCounts.push_back(audioSamples.size());
    termCounts.push_back(customVocabulary.terms.size());
    minScores.push_back(minScore);
    const Answer answer = answers.empty() ? Answer::logProbs : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (answer == Answer::fault) throw std::runtime_error("spotter fault");
    if (answer == Answer::empty) return {};
    // One row per kFrame samples, so a window of 56 frames yields 56 rows, the number the first
    // test reads back from the rescorer's call. The values are the same in every row because
    // ScriptedRescorer looks at the row count alone.
    return {
        .logProbs = std::vector<std::vector<float>>(audioSamples.size() / kFrame, {-0.1f, -3.0f}),
        .frameDuration = 0.08};
  }

  std::mutex mu_;
  std::vector<Answer> answers;
  std::vector<size_t> sampleCounts, termCounts;
  std::vector<std::optional<float>> minScores;
};

// Spells w33 "Wendy"; also reports w34 as a near miss it does not replace.
class ScriptedRescorer : public WindowVocabularyRescorer {
 public:
  struct Call {
    std::string transcript;
    std::vector<TokenTiming> timings;
    size_t frames;
    double frameDuration;
    float cbw;
    double marginSeconds;
    float minSimilarity;
  };

  VocabularyRescorer::RescoreOutput ctcTokenRescore(const std::string& transcript,
                                                    const std::vector<TokenTiming>& tokenTimings,
                                                    const std::vector<std::vector<float>>& logProbs,
                                                    double frameDuration, float cbw,
                                                    double marginSeconds,
                                                    float minSimilarity) override {
    calls.push_back({transcript, tokenTimings, logProbs.size(), frameDuration, cbw, marginSeconds,
                     minSimilarity});
    // Replaces the first match: "w31 w32 w33 w34" becomes "w31 w32 Wendy w34". A transcript
    // without w33 comes back unchanged and lists no replacements.
    const size_t at = transcript.find("w33");
    if (at == std::string::npos) return {.text = transcript};
    std::string text = transcript;
    text.replace(at, 3, "Wendy");
    return {.text = text,
            .replacements =
                {{.originalWord = "w33", .replacementWord = "Wendy", .shouldReplace = true},
                 {.originalWord = "w34", .replacementWord = "Wanda", .shouldReplace = false}},
            .wasModified = true};
  }

  std::vector<Call> calls;
};

// Two terms, few enough for the cbw of 4.5 the first test expects, and a 0.52 that has to reach
// the rescorer as minSimilarity.
CustomVocabularyContext vocabulary() {
  return CustomVocabularyContext({CustomVocabularyTerm("Wendy"), CustomVocabularyTerm("Wanda")},
                                 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

class WindowVocabularyRescoringTest : public LiveSpeechTest {
 protected:
  // Boosting is configured between loading the models and starting the stream, and the update
  // stream is taken before any audio is fed, so the tests can count updates from window 0.
  void SetUp() override {
    live.loadModels(*models_);
    live.configureVocabularyBoosting(vocabulary(), spotter, [this] { return rescorer; });
    live.startStreaming();
    updates = live.transcriptionUpdates();
  }

  // Spotter and rescorer are declared before `live` and so destroyed after it; the factory
  // captures `this` and reads `rescorer`.
  std::shared_ptr<ScriptedSpotter> spotter = std::make_shared<ScriptedSpotter>();
  std::shared_ptr<ScriptedRescorer> rescorer = std::make_shared<ScriptedRescorer>();
  InputMarker log;
  SlidingWindowAsrManager live{frameWindows()};
  std::shared_ptr<SlidingWindowAsrManager::Updates> updates;
};

// Thirteen updates arrive but the spotter is called five times: windows 0 to 6 and the last one,
// 12, keep their decoded text and never reach the rescorer.
TEST_F(WindowVocabularyRescoringTest, ConfirmedWindowsAreRescoredAndKeptThatWay) {
  const std::vector<float> speech = spokenWords(1, 50);
  feed(live, speech, 0, speech.size());
  const std::string finalText = live.finish();

  // Windows 7 to 11 are confirmed: five windows of 56 frames, the whole vocabulary.
  EXPECT_EQ(spotter->sampleCounts, std::vector<size_t>(5, 56 * kFrame));
  EXPECT_EQ(spotter->termCounts, std::vector<size_t>(5, 2));
  EXPECT_EQ(spotter->minScores, std::vector<std::optional<float>>(5, std::nullopt));
  ASSERT_EQ(rescorer->calls.size(), 5u);
  const ScriptedRescorer::Call& first = rescorer->calls.front();
  EXPECT_EQ(first.transcript, "w31 w32 w33 w34");
  // Window 7 starts at frame 80: w31 (frame 120) is 40 frames in, less the emission delay.
  ASSERT_EQ(first.timings.size(), 4u);
  // The rescorer's times count from the window's first sample: the word is at 119 * 0.08 = 9.52 s
  // in the stream, the window starts at 80 * 0.08 = 6.4 s, which leaves 3.12 s.
  EXPECT_DOUBLE_EQ(first.timings.front().startTime, 39 * 0.08);
  EXPECT_EQ(first.frames, 56u);
  EXPECT_DOUBLE_EQ(first.frameDuration, 0.08);
  EXPECT_FLOAT_EQ(first.cbw, 4.5f);  // up to 10 terms
  EXPECT_DOUBLE_EQ(first.marginSeconds, 0.5);
  EXPECT_FLOAT_EQ(first.minSimilarity, 0.52f);  // the vocabulary's own, above the size rule's 0.50

  std::vector<Update> all = pendingUpdates(*updates);
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all[7].text, "w31 w32 Wendy w34");
  EXPECT_TRUE(all[7].isConfirmed);
  EXPECT_EQ(all[7].tokenIds.size(), 4u);                                // the tokens are as decoded
  EXPECT_DOUBLE_EQ(all[7].tokenTimings.front().startTime, 119 * 0.08);  // stream timings stay
  EXPECT_EQ(all[8].text, wordsText(35, 38));
  // The logged number covers both entries ScriptedRescorer lists, including the w34 one whose
  // shouldReplace is false; the text itself changed in one place.
  EXPECT_TRUE(log.logged("Vocabulary rescoring applied 2 replacement(s) in streaming chunk"));

  // Every word is in the end result, the first 10 s included, with the vocabulary's spelling.
  const std::string expected = wordsText(1, 32) + " Wendy " + wordsText(34, 50);
  EXPECT_EQ(finalText, expected);
  // Confirmed and volatile text join with one space into the same transcript finish() returned, so
  // the rescored spelling has to be stored in the confirmed part, not just published in the
  // update.
  EXPECT_EQ(live.confirmedTranscript() + " " + live.volatileTranscript(), expected);
}

TEST_F(WindowVocabularyRescoringTest, ASpotterWithoutAnswerLeavesTheWindowItsOwnText) {
  // Consumed in call order by windows 7 and 8; window 9 finds the list empty and gets
  // log-probabilities.
  spotter->answers = {ScriptedSpotter::Answer::fault, ScriptedSpotter::Answer::empty};
  const std::vector<float> speech = spokenWords(1, 42);  // windows 7 (fault), 8 (no frames) and 9
  feed(live, speech, 0, windowRelease(9));
  // Skips the updates of windows 0 to 6, which are not confirmed and use up no scripted answer.
  for (int k = 0; k < 7; ++k) nextUpdate(*updates);
  // This window contains w33, so "Wendy" would show up here if the rescorer had run despite the
  // fault.
  EXPECT_EQ(nextUpdate(*updates).text, wordsText(31, 34));
  EXPECT_EQ(nextUpdate(*updates).text, wordsText(35, 38));
  EXPECT_EQ(nextUpdate(*updates).text, wordsText(39, 42));
  EXPECT_TRUE(log.logged("Vocabulary rescoring failed: spotter fault"));
  EXPECT_EQ(rescorer->calls.size(), 1u);  // only the window that had frames
  live.cancel();
}

class WindowVocabularySetupTest : public LiveSpeechTest {};

// The factory's exception reaches the caller of configureVocabularyBoosting, yet the manager can
// still stream and finish with the plain decoded text.
TEST_F(WindowVocabularySetupTest, AFailedRescorerKeepsTheVocabularyWithoutRescoring) {
  auto spotter = std::make_shared<ScriptedSpotter>();
  SlidingWindowAsrManager live(frameWindows(0.75, 0.0));  // every window confirms
  live.loadModels(*models_);
  EXPECT_THROW(live.configureVocabularyBoosting(vocabulary(), spotter,
                                                []() -> std::shared_ptr<WindowVocabularyRescorer> {
                                                  throw std::runtime_error("no tokenizer");
                                                }),
               std::runtime_error);
  live.startStreaming();
  const std::vector<float> speech = spokenWords(1, 10);
  feed(live, speech, 0, speech.size());
  EXPECT_EQ(live.finish(), wordsText(1, 10));
  // Since every window confirms in this setup, an empty list shows that the spotter is not run at
  // all when there is no rescorer to use its output.
  EXPECT_TRUE(spotter->sampleCounts.empty());
}

}  // namespace
}  // namespace aurelo::live_test
