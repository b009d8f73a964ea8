/*
 * Checks live transcription at two levels: the window planner alone, fed with sample totals, and
 * the whole recogniser, run on model folders that the test support writes below a temporary home.
 * Speech is described as segments of token and encoder frame count, token 0 being silence; the
 * audio, the expected text and the expected start times come from the same segments. A frame is
 * 1280 samples or 0.08 s, so an expected time is a frame number times 0.08. finish() closes a
 * stream, so a test that transcribes another recording with the same recogniser calls reset()
 * first.
 */
#include "aurelo/asr/unified/streaming_unified_asr_manager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/shared/punctuation_commit_layer.h"
#include "aurelo/asr/streaming/streaming_model_variant.h"
#include "aurelo/asr/streaming/streaming_test_support.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/model_hub.h"
#include "support/temp_home.h"
#include "support/unified_model_builder.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using aurelo::testing::inPieces;
using aurelo::testing::pcmBuffer;
using support::UnifiedModelBuilder;
using Segments = std::vector<std::pair<int, int>>;
using Plan = UnifiedStreamingWindower::Plan;
using V = StreamingModelVariant;

// loadModels() looks for this name below the directory it is given; under another name the models
// would count as missing and offline mode would refuse the fetch.
constexpr const char* kFolder = "parakeet-unified-en-0.6b";

// The start frame of every word of `segments`.
std::vector<int> onsets(const Segments& segments) {
  std::vector<int> frames;
  int frame = 0, last = 0;
  for (const auto& [token, count] : segments) {
    // Silence does not clear last, so a token repeated after a pause adds no onset. {0,3} {4,3}
    // {0,2} {7,4} gives frames 3 and 8.
    if (token != 0 && token != last && count > 0) frames.push_back(frame);
    if (token != 0) last = token;
    frame += count;
  }
  return frames;
}

// Chunk and right context are 13 frames each here. The first window is due at 26 frames (33280
// samples) and each further one 13 frames (16640 samples) later, so 49919 samples yield nothing
// new and 49920 yield the second.
TEST(UnifiedStreamingWindower, PlansTheWindowsOfTenSecondsAtTheLongestChunk) {
  UnifiedStreamingWindower windower{*V(V::parakeetUnified2080ms).unifiedConfig()};
  EXPECT_FALSE(windower.nextWindow(33279, false));
  std::vector<Plan> plans;
  for (int64_t total : {33280, 49919, 49920, 160000})
    while (auto plan = windower.nextWindow(total, false)) plans.push_back(*plan);
  while (auto plan = windower.nextWindow(160000, true)) plans.push_back(*plan);
  // A plan holds start sample, end sample, the start as a global frame, and the right-context
  // frames held back. Windows grow from sample 0 up to 96 frames, then slide: end 133120 is frame
  // 104, so the start is frame 8, sample 10240. The final one ends at frame 125, starts at 29 and
  // holds back nothing.
  const std::vector<Plan> expected{{0, 33280, 0, 13},          {0, 49920, 0, 13},      {0, 66560, 0, 13},
                                   {0, 83200, 0, 13},          {0, 99840, 0, 13},      {0, 116480, 0, 13},
                                   {10240, 133120, 8, 13},     {26880, 149760, 21, 13}, {37120, 160000, 29, 0}};
  EXPECT_EQ(plans, expected);
  // The final window closes the planner, whatever audio follows.
  EXPECT_FALSE(windower.nextWindow(200000, true));
}

TEST(UnifiedStreamingWindower, FinalWindowOverAudioAlreadyPlannedAndOverNothing) {
  const UnifiedConfig config = *V(V::parakeetUnified320ms).unifiedConfig();
  UnifiedStreamingWindower exact{config};
  EXPECT_EQ(exact.nextWindow(5120, false), (Plan{0, 5120, 0, 2}));
  // The right context held back still gets its window.
  EXPECT_EQ(exact.nextWindow(5120, true), (Plan{0, 5120, 0, 0}));
  EXPECT_FALSE(exact.nextWindow(5120, true));
  UnifiedStreamingWindower empty{config};
  EXPECT_FALSE(empty.nextWindow(0, true));
  // While a whole chunk is unplanned, even a final call plans an ordinary window.
  UnifiedStreamingWindower behind{config};
  // 8000 samples are 6.25 frames. Windows ending at frames 4 and 6 fit, the next would need frame
  // 8 (10240 samples), so the third call plans the final window, partial frame included.
  EXPECT_EQ(behind.nextWindow(8000, true), (Plan{0, 5120, 0, 2}));
  EXPECT_EQ(behind.nextWindow(8000, true), (Plan{0, 7680, 0, 2}));
  EXPECT_EQ(behind.nextWindow(8000, true), (Plan{0, 8000, 0, 0}));
}

class StreamingUnifiedTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    // The mode is process-wide, so the old value is kept for TearDown() to put back; otherwise
    // later tests would inherit it.
    wasOffline_ = ModelHub::offlineMode();
    ModelHub::setOfflineMode(true);  // the folders are written here; nothing is fetched
  }
  void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

  fs::path base() const { return tempHome.root() / "models"; }
  std::shared_ptr<StreamingUnifiedAsrManager> loaded(V variant, const support::UnifiedModelOptions& options = {}) {
    // The folder is written for the variant's own geometry, because the recogniser accepts only an
    // encoder of exactly that geometry.
    const UnifiedConfig config = *variant.unifiedConfig();
    UnifiedModelBuilder::writeStreaming(base() / kFolder, int(config.leftFrames()), int(config.chunkFrames()),
                                        int(config.rightFrames()), options);
    auto live = std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(variant.createManager());
    live->loadModels(base(), std::nullopt, {});
    return live;
  }

 private:
  bool wasOffline_ = false;
};

class StreamingUnifiedVariantTest : public StreamingUnifiedTest, public ::testing::WithParamInterface<V::Case> {};

TEST_P(StreamingUnifiedVariantTest, MarkedRecordingsStreamToTheirTextWithEveryFrameDecodedOnce) {
  const V variant(GetParam());
  auto live = loaded(variant);
  const UnifiedConfig config = *variant.unifiedConfig();
  const int firstWindow = int(config.chunkFrames() + config.rightFrames());
  auto [words, wordsText] = support::pulseWords(9, 3);
  // The token stays within 1 to 7 and differs from the word it is derived from (3 gives 4, 7 gives
  // 1), so it counts as a new word.
  words.push_back({words[words.size() - 2].first % 7 + 1, 2});  // a word right at the end
  struct Row {
    const char* name;
    Segments segments;
  };
  // The short rows follow the geometry. At 320 ms firstWindow is 4: the second row has 1 + 2 = 3
  // frames, so no window is due before finish(); the third has 2 + 1 + 1 = 4, with both words in
  // the 2 held-back frames that only finish() decodes.
  const Row rows[] = {
      {"nine seconds ending in a word", words},
      {"shorter than the first window", {{0, 1}, {3, firstWindow - 2}}},
      {"exactly the first window, ending in its right context", {{0, firstWindow - 2}, {6, 1}, {2, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    live->reset();
    const std::string text = support::pulseText(row.segments);
    std::vector<std::string> partials;
    // The callback refers to this row's partials, so each row must install its own before it feeds
    // audio.
    live->setPartialTranscriptCallback([&](const std::string& partial) {
      // The whole transcript so far, only ever growing.
      if (!partials.empty()) {
        EXPECT_EQ(partial.rfind(partials.back(), 0), 0u) << partial;
      }
      partials.push_back(partial);
      // This call would hang if the recogniser still held its state lock while reporting.
      EXPECT_EQ(live->getPartialTranscript(), partial);
    });
    // Pieces of 1000 samples do not line up with 1280-sample frames, so most calls find no new
    // window due.
    inPieces(support::pulseSpeech(row.segments), 1000, [&](const audio::PCMBuffer& piece) {
      live->appendAudio(piece);
      live->processBufferedAudio();
    });
    EXPECT_EQ(live->finish(), text);
    EXPECT_EQ(live->getPartialTranscript(), text);
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), text);

    const auto timings = live->consumeTokenTimings();
    const auto expectedOnsets = onsets(row.segments);
    ASSERT_EQ(timings.size(), expectedOnsets.size());
    for (size_t i = 0; i < timings.size(); ++i) {
      EXPECT_DOUBLE_EQ(timings[i].startTime, 0.08 * expectedOnsets[i]);
      EXPECT_DOUBLE_EQ(timings[i].endTime, timings[i].startTime + 0.08);
      EXPECT_EQ(timings[i].confidence, support::kPulseTokenProbability);
    }
    // Consuming empties the list, so no timing is handed out twice.
    EXPECT_TRUE(live->consumeTokenTimings().empty());

    // Finished: nothing more is decoded until a reset.
    live->appendAudio(pcmBuffer(support::pulseSpeech({{5, 20}})));
    live->processBufferedAudio();
    EXPECT_EQ(live->finish(), text);
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, StreamingUnifiedVariantTest,
                         ::testing::Values(V::parakeetUnified2080ms, V::parakeetUnified1120ms, V::parakeetUnified320ms,
                                           V::parakeetUnified640ms),
                         [](const auto& info) { return "ms" + std::to_string(V(info.param).unifiedConfig()->latencyMs()); });

TEST_F(StreamingUnifiedTest, ResetStartsANewStreamWithTheModelsAndCallbackKept) {
  auto live = loaded(V::parakeetUnified640ms);
  const Segments speech{{0, 3}, {4, 3}, {0, 2}, {7, 4}, {0, 6}};
  int calls = 0;
  live->setPartialTranscriptCallback([&](const std::string&) { ++calls; });
  live->appendAudio(pcmBuffer(support::pulseSpeech(speech)));
  EXPECT_EQ(live->finish(), "w4 w7");
  const auto firstWords = live->consumeWordTimings();
  live->reset();
  EXPECT_EQ(live->getPartialTranscript(), "");
  // An empty stream finishes without a callback, which the total of 4 calls below relies on. It is
  // closed all the same, hence the second reset().
  EXPECT_EQ(live->finish(), "");
  live->reset();
  live->appendAudio(pcmBuffer(support::pulseSpeech(speech)));
  EXPECT_EQ(live->finish(), "w4 w7");
  // Equal timings show that reset() also restarts the clock at zero.
  EXPECT_EQ(live->consumeWordTimings(), firstWords);
  ASSERT_EQ(firstWords.size(), 2u);
  EXPECT_EQ(firstWords[1].word, "w7");
  // w7 follows 3 + 3 + 2 = 8 frames, and 8 * 0.08 = 0.64.
  EXPECT_DOUBLE_EQ(firstWords[1].startTime, 0.64);
  EXPECT_EQ(calls, 4);  // each stream: the window with w4, then the one with w7
}

// A buffer holding samples that are not numbers is refused before it is
// buffered; the stream then gives the text it would have given without it.
TEST_F(StreamingUnifiedTest, ABufferThatIsNotNumbersIsRefusedAndTheStreamGoesOn) {
  auto live = loaded(V::parakeetUnified640ms);
  const auto speech = support::pulseSpeech({{0, 3}, {4, 3}, {0, 2}, {7, 4}, {0, 6}});
  // One bad sample must sink the whole buffer: if the rest were kept, w2 could show up in the
  // text.
  auto oneNaN = support::pulseSpeech({{2, 3}});
  oneNaN[10] = NAN;
  const std::vector<float> second(16000, NAN);
  live->appendAudio(pcmBuffer(std::span(speech).first(4000)));
  for (const auto& bad : {oneNaN, second}) {
    try {
      live->appendAudio(pcmBuffer(bad));
      ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), "ASR processing failed: audio holds samples that are not finite numbers or are out of range");
    }
  }
  live->appendAudio(pcmBuffer(std::span(speech).subspan(4000)));
  EXPECT_EQ(live->finish(), "w4 w7");
}

TEST_F(StreamingUnifiedTest, TokensOnOneFrameShareItsStartAndUnknownOnesAreNotTimed) {
  // A chatty joint emits ten tokens, 1 to 10, on the sounding frame; the
  // vocabulary knows 1 to 7.
  auto live = loaded(V::parakeetUnified320ms, {.chatty = true});
  live->appendAudio(pcmBuffer(support::pulseSpeech({{0, 2}, {1, 1}, {0, 3}})));
  live->finish();
  const auto timings = live->consumeTokenTimings();
  ASSERT_EQ(timings.size(), 7u);
  for (size_t i = 0; i < timings.size(); ++i) {
    EXPECT_DOUBLE_EQ(timings[i].startTime, 0.16);
    // The tokens share frame 2 (0.16 s). Each but the last ends where its successor starts, so it
    // has no length; the last gets the full frame, to 0.24. Tokens 8 to 10 have no vocabulary
    // entry and leave no timing.
    EXPECT_DOUBLE_EQ(timings[i].endTime, i + 1 < timings.size() ? 0.16 : 0.24);
  }
}

TEST_F(StreamingUnifiedTest, NothingRecognisesWithoutModels) {
  StreamingUnifiedAsrManager live(std::nullopt, *V(V::parakeetUnified1120ms).unifiedConfig(),
                                  UnifiedEncoderPrecision::int8);
  EXPECT_EQ(live.displayName(), "Parakeet Unified 0.6B (1120ms)");
  // Appending needs no models. The 20 frames exceed the 14 of a 1120 ms first window, so there is
  // something to decode.
  live.appendAudio(pcmBuffer(support::pulseSpeech({{3, 20}})));
  EXPECT_THROW(live.processBufferedAudio(), ASRError);
  EXPECT_THROW(live.finish(), ASRError);
  // A folder without this geometry's encoder is fetched, which offline mode refuses.
  UnifiedModelBuilder::writeStreaming(base() / kFolder, 70, 13, 13, {});
  // The encoder just written has 13 + 13 frames, or 2080 ms, while this recogniser needs 1120 ms.
  try {
    live.loadModels(base(), std::nullopt, {});
    FAIL() << "loaded";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
  }
}

// The recogniser's partials are whole transcripts; the layer commits each
// piece of one once, whatever ends its phrases.
TEST_F(StreamingUnifiedTest, CommitLayerFedWholeTranscriptsCommitsEveryWordOnce) {
  support::UnifiedModelOptions options;
  // Token 7 is a full stop without the word-start mark, so it attaches to the word before it: "w2"
  // then "." reads "w2.".
  options.vocabularyJson = "{\"1\": \"\u2581w1\", \"2\": \"\u2581w2\", \"3\": \"\u2581w3\", \"4\": \"\u2581w4\", "
                           "\"5\": \"\u2581w5\", \"6\": \"\u2581w6\", \"7\": \".\"}";
  auto live = loaded(V::parakeetUnified320ms, options);
  dispatch::FakeClock clock;
  clock.setBlockingSleeps(true);  // no debounce commit runs on its own
  PunctuationCommitLayer layer(0.8, {"."}, true, clock);
  live->setPartialTranscriptCallback([&](const std::string& partial) { layer.processTranscript(partial); });
  const Segments speech{{0, 2}, {1, 2}, {0, 1}, {2, 2}, {7, 1}, {0, 3}, {3, 2}, {0, 30},
                        {4, 2}, {0, 2}, {5, 2}, {7, 1}, {6, 2}, {0, 3}};
  // 2560 samples are the 2 frames of one chunk, so the layer sees the transcript grow in the
  // smallest steps.
  inPieces(support::pulseSpeech(speech), 2560, [&](const audio::PCMBuffer& piece) {
    live->appendAudio(piece);
    live->processBufferedAudio();
    // This commits w3 before any full stop follows it. Later partials still contain w3, and the
    // layer must not commit it again.
    if (layer.ghostText() == "w3") layer.processEOU();  // an end of utterance in the pause
  });
  EXPECT_EQ(live->finish(), "w1 w2. w3 w4 w5. w6");
  // w6 has no full stop after it, so only this last call commits it.
  EXPECT_EQ(layer.processEOU().committedText, "w1 w2. w3 w4 w5. w6");
}

}  // namespace
}  // namespace aurelo
