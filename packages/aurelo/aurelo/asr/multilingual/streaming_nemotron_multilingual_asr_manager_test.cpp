/*
 * Streams generated tone speech through a recogniser built on small test models and checks the
 * text, timings, language and counters that come out. The fixture writes a model folder under a
 * temporary home, a manager loads it, audio goes in through process or appendAudio, and finish
 * hands back the result. Times can be worked out by hand: a frame is 1280 samples or 0.08 s, and a
 * chunk is 14 frames, 17920 samples or 1.12 s. Captured log lines show which decode path or
 * setting was chosen where the text alone would not.
 */
#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/streaming_test_support.h"
#include "coreml/ml_model.h"
#include "log/log_sink.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using aurelo::testing::pcmBuffer;
using support::MultilingualModelOptions;
using support::StreamingModelBuilder;
using Manager = StreamingNemotronMultilingualAsrManager;

// The Spanish tag, then three words, over 3.4 chunks of 1120 ms: the tag at
// frame 3, words at 0.40, 0.72 and 0.96 s.
const std::vector<std::pair<int, int>> kSpeech{{0, 3}, {support::kSpanishTag, 2}, {5, 4}, {2, 3}, {9, 5}, {0, 30}};
// The tag sets the detected language but is not a word, so it is missing here and in the start
// times below.
constexpr const char* kSpeechText = "w5 w2 w9";
const std::vector<double> kSpeechStarts{0.40, 0.72, 0.96};

// A failed size check returns from this helper, not from the calling test, and so keeps the loop
// from reading past a short list. A token lasts one frame however long its tone is held: w5 sounds
// for four frames from 0.40 but ends at 0.48.
void expectStarts(const std::vector<TokenTiming>& timings, const std::vector<double>& expected) {
  ASSERT_EQ(timings.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(timings[k].startTime, expected[k], 1e-9) << k;
    EXPECT_NEAR(timings[k].endTime, expected[k] + 0.08, 1e-9) << k;
  }
}

// Filtering by category keeps a like-worded line from another component from satisfying a check.
std::vector<std::string> messages(const oslog::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& entry : sink.entries())
    if (entry.category == "NemotronMultilingualStreaming") out.push_back(entry.message);
  return out;
}

// The whole message must match, so a changed word or number in a log text counts as not logged.
bool logged(const oslog::CaptureSink& sink, const std::string& text) {
  const auto all = messages(sink);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// The set replaces the default models instead of adding to them: naming just "decoder" leaves the
// folder without a joint.
MultilingualModelOptions withModels(std::set<std::string> models) {
  MultilingualModelOptions options;
  options.models = std::move(models);
  return options;
}

// Derived from the temporary-home fixture, so model folders and environment changes go through
// tempHome. The default folder name suits tests with one variant; tests that compare or reload
// variants pass their own names.
class MultilingualTest : public support::TempHomeTest {
 protected:
  fs::path variant(const std::string& name = "latin/1120ms") const { return tempHome.root() / "models" / name; }

  fs::path write(const MultilingualModelOptions& options, const std::string& name = "latin/1120ms") const {
    StreamingModelBuilder::writeMultilingual(variant(name), options);
    return variant(name);
  }

  // Streams kSpeech in pieces and finishes.
  static Manager::FinishResult stream(Manager& asr, size_t piece = 5000) {
    // The process calls must return an empty string even when a chunk completes, because the text
    // is handed over by finish. A piece of 5000 samples does not divide 17920, so chunks fill up
    // partway through a piece.
    aurelo::testing::inPieces(support::toneSpeech(kSpeech), piece,
                              [&](const audio::PCMBuffer& buffer) { EXPECT_EQ(asr.process(buffer), ""); });
    return asr.finishWithTokenTimings();
  }

  // Must stay declared before scopedSink, which is constructed from it; members are initialised in
  // declaration order.
  std::shared_ptr<oslog::CaptureSink> sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scopedSink{sink};
};

struct PathCase {
  std::string name;
  MultilingualModelOptions options;
  // Tells the test which statistics to expect. It is set by hand and has to agree with the models
  // named in options.
  bool speculative = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

class MultilingualPathTest : public MultilingualTest, public ::testing::WithParamInterface<PathCase> {};

// The same recording must give identical text, times and language whichever decoder models the
// folder holds; just the speculative counters may differ between cases.
TEST_P(MultilingualPathTest, MarkedRecordingStreamsToItsTextOnEveryDecodePath) {
  const PathCase& path = GetParam();
  Manager asr;
  asr.loadModels(write(path.options));
  std::vector<std::string> partials;
  asr.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  const auto [text, timings] = stream(asr);
  EXPECT_EQ(text, kSpeechText);
  expectStarts(timings, kSpeechStarts);
  EXPECT_EQ(timings[0].token, "\u2581w5");
  EXPECT_EQ(timings[0].tokenId, 5);
  EXPECT_EQ(asr.detectedLanguage(), "es");
  // The assertion has to stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(partials.empty());
  EXPECT_EQ(partials.back(), kSpeechText);
  const auto stats = asr.lastDecodeStats();
  EXPECT_EQ(stats.tokenCount, 4);  // the tag counts
  EXPECT_EQ(stats.detectedLanguage, "es");
  // The recording has 47 frames: three full chunks take 42, and finish decodes the 5 left over as
  // a fourth chunk.
  EXPECT_EQ(stats.processedChunks, 4);
  const auto statistics = asr.statistics();
  EXPECT_EQ(statistics.chunkCount, 4);
  if (path.speculative) {
    EXPECT_GT(statistics.specWindowsTotal, 0);
    // A window is either all blank or holds a token, so the two counters must add up to the total.
    EXPECT_EQ(statistics.specWindowsTotal, statistics.specWindowsAllBlank + statistics.specWindowsHitNonBlank);
    // Four hits match the tag and the three words, and the number must be the same for windows of
    // 4, 8 and 16.
    EXPECT_EQ(statistics.specWindowsHitNonBlank, 4);
  } else {
    EXPECT_EQ(statistics.specWindowsTotal, 0);
  }
  EXPECT_TRUE(logged(*sink, "Model warm-up complete"));
  // The first finish consumed the transcript, so a second one has nothing to return.
  EXPECT_EQ(asr.finish(), "");
}

MultilingualModelOptions stateful() {
  MultilingualModelOptions options;
  options.stateful = true;
  return options;
}

// The three inserted models are what the speculative path is built from here. The drain set adds
// an optional fused model beside them, and window sets the batch size of the batched joint.
MultilingualModelOptions speculative(int window, std::set<std::string> drain) {
  MultilingualModelOptions options;
  options.batchWindow = window;
  options.models = std::move(drain);
  options.models.insert({"decoder", "joint", "joint_noencproj_batched"});
  return options;
}

// The case name becomes the test's suffix, so names must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, MultilingualPathTest,
    ::testing::Values(PathCase{"bare", {}, false},
                      PathCase{"B1", withModels({"decoder_joint"}), false},
                      PathCase{"B2", withModels({"decoder_joint_argmax"}), false},
                      PathCase{"B3", withModels({"decoder_joint_noencproj"}), false},
                      PathCase{"stateful", stateful(), false},
                      PathCase{"speculative", speculative(8, {}), true},
                      PathCase{"speculative_K4_B3_drain", speculative(4, {"decoder_joint_noencproj"}), true},
                      PathCase{"speculative_K16_B2_drain", speculative(16, {"decoder_joint_argmax"}), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(MultilingualTest, SpeculativeDecodingGivesThePlainGreedyText) {
  const fs::path folder = write(speculative(8, {}));
  Manager fast, plain;
  fast.loadModels(folder);
  // The fast manager has loaded by now. The variable stays set while the plain one loads and
  // streams and is removed before the fast one streams, so each manager sees one setting
  // throughout.
  tempHome.setEnv("AURELO_ENABLE_SMART_SPECULATIVE", "No");
  plain.loadModels(folder);
  EXPECT_TRUE(logged(*sink, "Smart-spec: explicitly disabled via AURELO_ENABLE_SMART_SPECULATIVE=No"));
  const auto greedy = stream(plain);
  EXPECT_EQ(plain.statistics().specWindowsTotal, 0);
  tempHome.setEnv("AURELO_ENABLE_SMART_SPECULATIVE", std::nullopt);
  const auto windows = stream(fast);
  EXPECT_GT(fast.statistics().specWindowsTotal, 0);
  EXPECT_EQ(windows.text, greedy.text);
  ASSERT_EQ(windows.timings.size(), greedy.timings.size());
  // Timings are compared whole and without tolerance: both routes must place a token on the same
  // frame.
  for (size_t k = 0; k < greedy.timings.size(); ++k) EXPECT_EQ(windows.timings[k], greedy.timings[k]) << k;
}

// In chatty mode the model keeps emitting tokens on a voiced frame, so the limit per frame is what
// ends the frame on both the plain and the windowed route.
TEST_F(MultilingualTest, AFrameEmitsAtMostTenSymbolsOnBothRoutes) {
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows);
    auto options = windows ? speculative(8, {}) : MultilingualModelOptions{};
    options.chatty = true;
    Manager asr;
    asr.loadModels(write(options, windows ? "a" : "b"));
    // Two voiced and twelve silent frames fill exactly one chunk, so process decodes it at once
    // and timings can be read before finish.
    asr.process(support::toneSpeech({{3, 2}, {0, 12}}));
    // Ids 3 to 22: ten on each of the two frames, the second frame going on
    // from the tenth token. The tags among them (14, 15) have no timing.
    const auto timings = asr.getTokenTimings();
    ASSERT_EQ(timings.size(), 18u);
    for (size_t k = 0; k < timings.size(); ++k) {
      // Steps over the two tags: k = 10 gives id 13, k = 11 gives 3 + 11 + 2 = 16, and the last, k
      // = 17, gives 22. Ids up to 12 are the first frame's ten.
      const int64_t id = int64_t(3 + k + (k >= 11 ? 2 : 0));
      EXPECT_EQ(timings[k].tokenId, id) << k;
      EXPECT_NEAR(timings[k].startTime, id <= 12 ? 0.0 : 0.08, 1e-9) << k;
    }
    asr.finish();
    // The count includes the two tags that have no timing: 18 + 2 = 20.
    EXPECT_EQ(asr.lastDecodeStats().tokenCount, 20);
    EXPECT_EQ(asr.detectedLanguage(), "es");
  }
}

TEST_F(MultilingualTest, FinishDecodesEveryBufferedChunkAndTheClockGoesOn) {
  Manager asr;
  asr.loadModels(write({}));
  // Three chunks appended at once, a word in each.
  const std::vector<std::pair<int, int>> speech{{0, 2}, {4, 3}, {0, 9}, {6, 3}, {0, 11}, {8, 3}, {0, 11}};
  // Guards the setup: an exact multiple of the chunk size means finish has no partial chunk to
  // add, so the count below is 3.
  ASSERT_EQ(support::toneSpeech(speech).size(), 3u * 17920);
  asr.appendAudio(pcmBuffer(support::toneSpeech(speech)));
  const auto [text, timings] = asr.finishWithTokenTimings();
  EXPECT_EQ(text, "w4 w6 w8");
  // The words begin at frames 2, 14 and 28; multiplied by 0.08 s that is 0.16, 1.12 and 2.24.
  expectStarts(timings, {0.16, 1.12, 2.24});
  EXPECT_EQ(asr.lastDecodeStats().processedChunks, 3);

  // After a finish the stream goes on; after a reset the clock starts again.
  asr.process(support::toneSpeech({{3, 14}}));
  // One entry, because finish cleared the earlier timings but not the clock: 42 frames have
  // passed, and 42 × 0.08 = 3.36.
  expectStarts(asr.getTokenTimings(), {3.36});
  asr.reset();
  EXPECT_EQ(asr.detectedLanguage(), std::nullopt);
  asr.process(support::toneSpeech({{3, 14}}));
  expectStarts(asr.getTokenTimings(), {0.0});
  asr.setAppendTerminalPunctuation(true);
  // The setting was switched on after the audio was decoded and still applies, since the text is
  // tidied at finish. The empty result that follows gets no full stop.
  EXPECT_EQ(asr.finish(), "W3.");
  EXPECT_EQ(asr.finish(), "");
}

// Audio holding samples that are not numbers is refused before it is
// buffered, however it comes, and the stream gives the text it would have
// given without it.
TEST_F(MultilingualTest, AudioThatIsNotNumbersIsRefusedAndTheStreamGoesOn) {
  Manager asr;
  asr.loadModels(write({}));
  const auto speech = support::toneSpeech(kSpeech);
  // A full chunk of the tone for w3 with one bad sample: had any call buffered it, an extra word
  // or shifted audio would spoil the final text.
  auto oneNaN = support::toneSpeech({{3, 14}});
  oneNaN[10] = NAN;
  const std::vector<float> second(16000, NAN);
  // Leaves the stream in mid-chunk: 17920 samples are decoded and 2080 wait in the buffer when the
  // refusals come.
  asr.process(std::span(speech).first(20000));
  for (const auto& bad : {oneNaN, second}) {
    // Wrapping the lambdas in std::function gives them one type, which the braced list needs.
    for (auto call : {std::function<void()>([&] { asr.process(bad); }),
                      std::function<void()>([&] { asr.appendAudio(pcmBuffer(bad)); }),
                      std::function<void()>([&] { asr.process(pcmBuffer(bad)); })}) {
      try {
        call();
        ADD_FAILURE() << "accepted";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: audio holds samples that are not finite numbers or are out of range");
      }
    }
  }
  asr.process(std::span(speech).subspan(20000));
  EXPECT_EQ(asr.finish(), kSpeechText);
}

TEST_F(MultilingualTest, WithoutModelsOrADecodingPathNothingIsBuffered) {
  Manager asr;
  // Exactly one chunk, so a refused call that had kept its samples would show up later as a
  // processed chunk.
  const std::vector<float> samples(17920, 0.0f);
  for (auto call : {std::function<void()>([&] { asr.process(samples); }), std::function<void()>([&] { asr.finish(); })}) {
    try {
      call();
      ADD_FAILURE() << "decoded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
  }
  asr.loadModels(write(withModels({"decoder"})));  // a decoder without a joint is no path
  // Loading such a folder succeeds; the refusal comes when audio arrives.
  EXPECT_THROW(asr.process(samples), ASRError);
  asr.loadModels(write({}));
  EXPECT_EQ(asr.finish(), "");  // nothing was buffered by the refused calls
  EXPECT_EQ(asr.lastDecodeStats().processedChunks, 0);
  asr.cleanup();
  EXPECT_THROW(asr.process(samples), ASRError);
}

// The first variant sets as many options as possible and the second nearly none, so anything
// carried over from the first load shows up in loadedModels.
TEST_F(MultilingualTest, AReloadUsesOnlyTheNewVariantsModels) {
  auto first = withModels({"decoder", "joint", "decoder_joint", "joint_noencproj_batched"});
  first.stateful = true;
  first.batchWindow = 4;
  Manager asr;
  asr.loadModels(write(first, "first"));
  auto loaded = asr.loadedModels();
  EXPECT_TRUE(loaded.encoderStateful && loaded.decoderJoint && loaded.jointNoEncProjBatched);
  EXPECT_EQ(loaded.jointNoEncProjBatchedK, 4);
  EXPECT_TRUE(logged(*sink, "Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)"));

  asr.loadModels(write(withModels({"decoder_joint_noencproj"}), "second"));
  loaded = asr.loadedModels();
  EXPECT_FALSE(loaded.encoderStateful || loaded.decoderJoint || loaded.jointNoEncProjBatched || loaded.decoder ||
               loaded.joint);
  EXPECT_TRUE(loaded.decoderJointNoEncProj);
  // The second folder has no batched joint to read a window from, so the value returns to the
  // default 8 instead of keeping 4.
  EXPECT_EQ(loaded.jointNoEncProjBatchedK, 8);
  EXPECT_EQ(stream(asr).text, kSpeechText);
}

TEST_F(MultilingualTest, LoadingChoosesOneFusedModelAndRefusesUnusableFolders) {
  Manager asr;
  asr.loadModels(write(withModels({"decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint"})));
  auto loaded = asr.loadedModels();
  // With three fused models in the folder the argmax one wins, and the other two are not loaded at
  // all.
  EXPECT_TRUE(loaded.decoderJointArgmax);
  EXPECT_FALSE(loaded.decoderJointNoEncProj || loaded.decoderJoint);
  EXPECT_TRUE(logged(*sink, "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"));
  EXPECT_FALSE(logged(*sink, "Loaded decoder_joint \u2014 using merged inner-loop path"));
  EXPECT_TRUE(logged(*sink, "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy "
                            "inner loop"));

  struct Row {
    std::string name;
    std::function<void(MultilingualModelOptions&)> change;
    std::string description;
  };
  const fs::path broken = variant("broken");
  // The number rows sit at the edges: zero, the largest signed 64-bit value, and 4294967296, which
  // is 2^32 and would become 0 if cut to 32 bits.
  const std::vector<Row> rows{
      {"no metadata", [](auto& o) { o.omit.insert("metadata.json"); },
       "ASR processing failed: metadata.json not found at " + (broken / "metadata.json").string() +
           ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids."},
      {"no encoder", [](auto& o) { o.omit.insert("encoder.mlmodelc"); },
       "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + broken.string()},
      {"empty chunks", [](auto& o) { o.metadataJson = R"({"chunk_mel_frames": 0})"; },
       "ASR processing failed: Invalid multilingual metadata.json: \"chunk_mel_frames\" must be positive, not 0"},
      {"huge chunks", [](auto& o) { o.metadataJson = R"({"chunk_mel_frames": 9223372036854775807})"; },
       "ASR processing failed: Invalid multilingual metadata.json: \"chunk_mel_frames\" is too large"},
      {"blank past 32 bits", [](auto& o) { o.metadataJson = R"({"blank_idx": 4294967296})"; },
       "ASR processing failed: Invalid multilingual metadata.json: \"blank_idx\" is outside 32 bits: 4294967296"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's files, so an encoder written for the first row cannot stand in for
    // the one the second row omits.
    fs::remove_all(broken);
    MultilingualModelOptions options;
    row.change(options);
    StreamingModelBuilder::writeMultilingual(broken, options);
    Manager fresh;
    try {
      fresh.loadModels(broken);
      ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), row.description);
    }
  }
}

TEST_F(MultilingualTest, LanguagePromptAndForcedPrefix) {
  Manager asr;
  EXPECT_EQ(asr.promptId(), 101);
  asr.loadModels(write({}));
  asr.setLanguage("es");
  EXPECT_EQ(asr.promptId(), 2);
  EXPECT_TRUE(logged(*sink, "Prompt id set to 2 for language es"));
  // Overrides the prompt id but not the language: the forced prefix below still picks the tag for
  // "es".
  asr.setPromptId(7);
  EXPECT_EQ(asr.promptId(), 7);
  EXPECT_EQ(asr.detectedLanguage(), std::nullopt);

  asr.setForcedPrefix(true);
  EXPECT_TRUE(asr.forcedPrefixEnabled());
  EXPECT_EQ(asr.detectedLanguage(), "es");  // seeded with the tag of the language as given
  EXPECT_TRUE(logged(*sink, "Forced prefix: seeded decoder with lang-tag token id 14 for es"));
  // Seeded with the tag, the decoder takes the tag's tone for what it said.
  asr.process(support::toneSpeech({{support::kSpanishTag, 3}, {6, 3}, {0, 8}}));
  EXPECT_EQ(asr.finish(), "w6");
  // The seeded tag is not counted as emitted, leaving w6 as the one token.
  EXPECT_EQ(asr.lastDecodeStats().tokenCount, 1);

  asr.setLanguage("ES");  // the prompt is found, the tag is not
  EXPECT_EQ(asr.promptId(), 2);
  EXPECT_TRUE(logged(*sink, "Forced prefix: no lang-tag token for ES; skipping seed"));
  asr.setLanguage("en");
  // A reset seeds the decoder again while the forced prefix is on, so the language is known before
  // any audio. With the prefix off, the next reset leaves it unset.
  asr.reset();
  EXPECT_EQ(asr.detectedLanguage(), "en");
  asr.setForcedPrefix(false);
  asr.reset();
  EXPECT_EQ(asr.detectedLanguage(), std::nullopt);
  asr.setLanguage(std::nullopt);
  EXPECT_EQ(asr.promptId(), 101);
  EXPECT_TRUE(logged(*sink, "Prompt id set to 101 for language auto"));
}

// Covers the corner cases: Chinese and Japanese take the ideographic full stop, but the upper-case
// "ZH" is not recognised; an existing question mark or ellipsis is kept; blank text comes back
// untouched; Unicode spaces are trimmed; and a leading sharp s capitalises to two letters.
TEST_F(MultilingualTest, TerminalPunctuationIsTidied) {
  const struct {
    std::string text;
    std::optional<std::string> language;
    std::string expected;
  } rows[] = {
      {"hello world", "en", "Hello world."}, {"hello world", "zh-CN", "Hello world\u3002"},
      {"hello world", "ja", "Hello world\u3002"}, {"hello world", "ZH", "Hello world."},
      {"is it?", std::nullopt, "Is it?"},     {"well\u2026", "en", "Well\u2026"},
      {" \n hi \n", "en", "Hi."},              {"   ", "en", "   "},
      {"", std::nullopt, ""},                 {"\u00e9t\u00e9", "fr", "\u00c9t\u00e9."},
      {"\u3000stra\u00dfe\u00a0", "de", "Stra\u00dfe."},  {"\u00dfe", "de", "SSe."},
  };
  for (const auto& row : rows) EXPECT_EQ(Manager::tidyTerminalPunctuation(row.text, row.language), row.expected) << row.text;
}

// Loud, quiet (the hang-over), then two skipped chunks and a loud one; the
// last word's time counts the skipped chunks' frames too.
bool gatedStreamDecodes(const fs::path& folder) {
  // Must run before the manager is used, because the gate's settings are read once and then kept
  // for the process.
  setenv("AURELO_VAD_RMS_THRESHOLD", "0.01", 1);
  Manager asr;
  asr.loadModels(folder);
  for (int token : {3, 0, 0, 0, 5}) asr.process(support::toneSpeech({{token, 14}}));
  const auto [text, timings] = asr.finishWithTokenTimings();
  const auto statistics = asr.statistics();
  // The last word starts after four chunks, 4 × 1.12 = 4.48; without the two skipped chunks it
  // would be 2.24. The result is a bool because the parent test sees just the child's exit code.
  return text == "w3 w5" && timings.size() == 2 && std::abs(timings[1].startTime - 4.48) < 1e-9 &&
         statistics.vadSkipCount == 2 && statistics.chunkCount == 5 && asr.lastDecodeStats().processedChunks == 3;
}

// The gate's settings are read once per process, so the stream runs in a
// freshly started copy of this test program with them set.
TEST_F(MultilingualTest, TheEnergyGateSkipsQuietChunksAfterItsHangOver) {
  // The threadsafe style starts the program afresh. A plain fork would inherit settings that
  // earlier tests had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(gatedStreamDecodes(write({})) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(MultilingualTest, EnergyGateSettings) {
  const struct {
    const char* text;
    float expected;
  } thresholds[] = {{nullptr, 0}, {"0", 0}, {"1", 0}, {"1.5", 0}, {"-0.2", 0}, {"loud", 0}, {"0.01", 0.01f}};
  for (const auto& row : thresholds) EXPECT_EQ(Manager::parseVadRmsThreshold(row.text), row.expected);
  const struct {
    const char* text;
    int64_t expected;
  } hangovers[] = {{nullptr, 2}, {"0", 2}, {"-3", 2}, {"many", 2}, {"", 2}, {"+3", 3}, {"5", 5}};
  for (const auto& row : hangovers) EXPECT_EQ(Manager::parseVadHangoverChunks(row.text), row.expected);
}

}  // namespace
}  // namespace aurelo
