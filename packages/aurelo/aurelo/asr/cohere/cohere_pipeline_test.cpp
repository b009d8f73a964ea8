/*
 * Runs the recogniser end to end on model folders written to a temporary home and on synthetic
 * pulse audio, then checks its static helpers on small hand-worked inputs. The fixture writes a
 * model folder with chosen options, loads it and feeds it marked speech, in which word k is
 * expected back as token 200 + k and text "wk". Faults are injected through those same options, so
 * an error case differs from a good one only in the files written. The text, score, merge and mask
 * tests need neither a model nor a folder.
 */
#include "aurelo/asr/cohere/cohere_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/asr/cohere/cohere_asr_error.h"
#include "coreml/half.h"
#include "support/cohere_model_builder.h"
#include "support/temp_home.h"
#include "support/unified_model_builder.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using CohereAsrConfig::Language;
using support::CohereModelBuilder;
using support::CohereModelOptions;
using Segments = std::vector<std::pair<int, int>>;

class CoherePipelineTest : public support::TempHomeTest {
 protected:
  // Encoder, decoder and vocabulary share this one folder, so it is passed for all three
  // directories when loading.
  fs::path folder() const { return tempHome.root() / "cohere-transcribe" / "q8"; }
  // Writes the folder before loading it, and picks the variant from the same option that shaped
  // the decoder. The mask the pipeline builds (108 fixed positions or a growing one) therefore
  // matches what the model on disk takes.
  CoherePipeline::LoadedModels loaded(const CohereModelOptions& options = {}) {
    CohereModelBuilder::write(folder(), options);
    return CoherePipeline::loadModels(folder(), folder(), folder(),
                                      options.staticSelfMask ? CoherePipeline::DecoderVariant::v2
                                                             : CoherePipeline::DecoderVariant::v1,
                                      coreml::MLComputeUnits::cpuOnly);
  }
  // Penalty 1 and n-gram size 0 switch both score changes off, so the result depends on the speech
  // and the token budget alone.
  CoherePipeline::TranscriptionResult transcribe(const CoherePipeline::LoadedModels& models, const Segments& speech,
                                                 int maxNewTokens = 98) {
    return pipeline.transcribe(support::pulseSpeech(speech), models, Language::english, maxNewTokens, 1.0f, 0);
  }

  CoherePipeline pipeline;
};

// Compares only the start of the message, so a caller may leave out its tail. An exception of
// another type isn't caught here and fails the test through the framework.
template <typename F>
void expectCohereError(F&& call, CohereAsrError::Case expectedCase, const std::string& description) {
  try {
    call();
    ADD_FAILURE() << "no error; expected " << description;
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.errorCase(), expectedCase);
    EXPECT_EQ(error.description().substr(0, description.size()), description);
  }
}

// Pairs of word number and length, where 0 is silence and one unit is 0.08 s. The gap between the
// two 5s makes them separate words, and the lengths 4, 2 and 3 each still give one token.
const Segments kShort{{0, 2}, {3, 4}, {0, 1}, {5, 2}, {0, 3}, {5, 2}, {1, 3}, {0, 6}};

TEST_F(CoherePipelineTest, MarkedRecordingTranscribesThroughEitherDecoderVariant) {
  struct Row {
    const char* name;
    CohereModelOptions options;
  };
  // Differs from the default row in both mask shape and cache precision, so the two rows cover a
  // fixed mask with half-precision caches and a growing mask with single-precision ones.
  CohereModelOptions v1;
  v1.staticSelfMask = false;
  v1.cacheType = "fp32";
  const Row rows[] = {{"v2, half-precision caches", {}}, {"v1, single-precision caches", v1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto models = loaded(row.options);
    const auto result = transcribe(models, kShort);
    EXPECT_EQ(result.text, "w3 w5 w5 w1");
    EXPECT_EQ(result.tokenIds, (std::vector<int>{203, 205, 205, 201}));
    // The total also spans work outside the two models, so it may exceed their sum but not fall
    // below it.
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
  }
}

TEST_F(CoherePipelineTest, PenaltiesSeeTheTokensFedBeforeTheCurrentOne) {
  const auto models = loaded();
  const Segments speech{{3, 2}, {0, 1}, {5, 2}, {0, 1}, {5, 2}, {0, 1}, {3, 2}, {0, 4}};
  // A penalty of 1.2 lowers the scores of the repeated 205 and 203, yet both must still win: a
  // moderate penalty may not change words that are clearly heard.
  EXPECT_EQ(pipeline.transcribe(support::pulseSpeech(speech), models, Language::english, 98, 1.2f, 0).tokenIds,
            (std::vector<int>{203, 205, 205, 203}));
  // Banning every id already fed: the second w5 is scored while the first is
  // still being fed, so only the second w3 is banned (and id 0, the lowest
  // of the rest, takes its place).
  const auto banned = pipeline.transcribe(support::pulseSpeech(speech), models, Language::english, 98, 1.0f, 1);
  EXPECT_EQ(banned.tokenIds, (std::vector<int>{203, 205, 205, 0}));
  // The id 0 that replaced the banned word stays in tokenIds but leaves no text, because ids 0 to
  // 4 are dropped when pieces are joined.
  EXPECT_EQ(banned.text, "w3 w5 w5");
}

TEST_F(CoherePipelineTest, TokenBudgetBoundsTheDecoderSteps) {
  const auto models = loaded();
  auto [words, text] = support::pulseWords(34, 7);
  struct Row {
    int maxNewTokens;
    size_t tokens;
  };
  // At most maxNewTokens + 1 tokens, never more than the 98 positions after
  // the prompt allow.
  const Row rows[] = {{0, 1}, {2, 3}, {200, 0}};
  // Measures the recording once with a budget too large to matter. The last row then compares
  // against this count, which its 0 stands for, capped at 99.
  const size_t allWords = transcribe(models, words, 200).tokenIds.size();
  ASSERT_GT(allWords, 60u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxNewTokens);
    const auto result = transcribe(models, words, row.maxNewTokens);
    // The extra token comes from the last prompt position, which already yields a score. With 108
    // positions and a ten-token prompt, 98 remain to be fed, hence at most 98 + 1 = 99 tokens.
    EXPECT_EQ(result.tokenIds.size(), row.tokens ? row.tokens : std::min<size_t>(allWords, 99));
  }
  EXPECT_EQ(transcribe(models, {{0, 20}}).text, "");  // the end id at position 9
}

// At 70 s the windows start at 0, 30 and 60 s, so each text passes through two joins. A word lost
// or repeated in either overlap would break the exact comparison; three seeds vary where words
// fall.
TEST_F(CoherePipelineTest, LongAudioMergesWindowsWithoutDroppingOrDoublingWords) {
  const auto models = loaded();
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto [words, text] = support::pulseWords(70, seed);
    const auto result = pipeline.transcribeLong(support::pulseSpeech(words), models, Language::english, 98, 1.0f, 0);
    EXPECT_EQ(result.text, text);
  }
}

TEST_F(CoherePipelineTest, OneWindowHearsOnlyItsFirst35Seconds) {
  const auto models = loaded();
  auto [first, firstText] = support::pulseWords(30, 4);
  Segments forty = first;
  // The 125 added units last 10 s after the first 30 s. The 70 silent ones reach 35.6 s, past the
  // end of the first window, so the overlap from 30 to 35 s holds no words and both new words come
  // from the second window alone.
  forty.insert(forty.end(), {{0, 70}, {3, 3}, {0, 2}, {5, 2}, {0, 48}});  // words from 35.6 s on
  const std::vector<float> audio = support::pulseSpeech(forty);
  ASSERT_EQ(audio.size(), 640000u);
  EXPECT_EQ(pipeline.transcribe(audio, models, Language::english, 98, 1.0f, 0).text, firstText);
  EXPECT_EQ(pipeline.transcribeLong(audio, models, Language::english, 98, 1.0f, 0).text, firstText + " w3 w5");
}

// Audio holding samples that are not numbers is refused before the front
// end normalises it (one would spoil most of the features), in one window
// or many, and the next call transcribes as before.
TEST_F(CoherePipelineTest, AudioThatIsNotNumbersIsRefusedBeforeTheFrontEnd) {
  const auto models = loaded();
  auto oneNaN = support::pulseSpeech(kShort);
  // A single bad sample inside otherwise normal speech must be enough to refuse the call.
  oneNaN[10] = NAN;
  std::vector<float> secondThenSpeech(16000, NAN);
  const auto speech = support::pulseSpeech(kShort);
  secondThenSpeech.insert(secondThenSpeech.end(), speech.begin(), speech.end());
  std::vector<float> longWithNaN(40 * 16000, 0.0f);
  // The last of 40 s lies beyond the first window, so a check that looked only at the first 35 s
  // would miss it.
  longWithNaN.back() = INFINITY;
  for (const auto* bad : {&oneNaN, &secondThenSpeech}) {
    expectCohereError([&] { pipeline.transcribe(*bad, models, Language::english, 98, 1.0f, 0); },
                      CohereAsrError::Case::invalidInput, "Invalid input: audio holds samples that are not finite numbers or are out of range");
    // Uses the same pipeline and models as the refused call, showing that a failure leaves nothing
    // behind in either.
    EXPECT_EQ(transcribe(models, kShort).text, "w3 w5 w5 w1");
  }
  expectCohereError([&] { pipeline.transcribeLong(longWithNaN, models, Language::english, 98, 1.0f, 0); },
                    CohereAsrError::Case::invalidInput, "Invalid input: audio holds samples that are not finite numbers or are out of range");
}

TEST_F(CoherePipelineTest, FaultyModelsAndShortAudioFailWithTheirCase) {
  using Case = CohereAsrError::Case;
  expectCohereError([&] { transcribe(loaded(), {}); }, Case::invalidInput,
                    "Invalid input: Audio too short to extract mel features");
  // 100 samples don't fill one feature frame and fail like empty audio, while the 160 samples
  // below give exactly one.
  expectCohereError([&] { pipeline.transcribe(std::vector<float>(100, 0.1f), loaded(), Language::english, 4, 1, 0); },
                    Case::invalidInput, "Invalid input: Audio too short to extract mel features");
  // One valid mel frame is enough for one encoder frame.
  EXPECT_NO_THROW(pipeline.transcribe(std::vector<float>(160, 0.0f), loaded(), Language::english, 4, 1, 0));

  struct Row {
    const char* name;
    CohereModelOptions options;
    Case expectedCase;
    std::string description;
  };
  CohereModelOptions noHidden, flatHidden, noLogits, noCache;
  noHidden.encoderGivesHiddenStates = false;
  flatHidden.flatHiddenStates = true;
  noLogits.decoderGivesLogits = false;
  // Takes away one output of a single layer; the error must name that layer, 3, rather than report
  // a general failure.
  noCache.layerWithoutValueOutput = 3;
  const Row rows[] = {
      {"encoder without hidden states", noHidden, Case::encodingFailed,
       "Encoding failed: Encoder output missing 'hidden_states'"},
      {"encoder output without a sequence axis", flatHidden, Case::encodingFailed,
       "Encoding failed: Encoder output 'hidden_states' has rank 1, expected at least 2"},
      {"decoder without logits", noLogits, Case::decodingFailed, "Decoding failed: Decoder output missing 'logits'"},
      {"decoder without a layer's cache", noCache, Case::decodingFailed,
       "Decoding failed: Missing updated cache for layer 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's files so that each row loads only what its own options wrote.
    fs::remove_all(folder());
    const auto models = loaded(row.options);
    expectCohereError([&] { transcribe(models, kShort); }, row.expectedCase, row.description);
    // A transcript of a long recording fails as a whole.
    expectCohereError(
        [&] { pipeline.transcribeLong(support::pulseSpeech({{0, 600}}), models, Language::english, 4, 1, 0); },
        row.expectedCase, row.description);
  }
}

TEST_F(CoherePipelineTest, LoadingChecksTheDecoderAndTheVocabulary) {
  using Case = CohereAsrError::Case;
  CohereModelOptions noDecoder;
  // Leaves out only the v2 decoder, so the error must name the path and the variant that was asked
  // for.
  noDecoder.omit = {"cohere_decoder_cache_external_v2.mlmodelc"};
  const fs::path decoderPath = folder() / "cohere_decoder_cache_external_v2.mlmodelc";
  expectCohereError([&] { loaded(noDecoder); }, Case::modelNotFound,
                    "Model not found: Decoder not found at " + decoderPath.string() + " (variant: v2).");
  fs::remove_all(folder());
  CohereModelOptions internal;
  // The decoder file exists here but lacks the cache input, which loading must notice before any
  // audio is decoded.
  internal.cacheExternal = false;
  expectCohereError([&] { loaded(internal); }, Case::decodingFailed,
                    "Decoding failed: Decoder at " + decoderPath.string() + " is not cache-external (missing k_cache_0).");

  struct Row {
    const char* json;
    bool loads;
  };
  // A top-level array and a value that isn't a string both reject the vocabulary, whereas a key
  // that isn't a number is merely skipped: "x" disappears and 201 stays.
  const Row rows[] = {{"[\"a\"]", false}, {"{\"5\": 7}", false}, {"{\"x\": \"a\", \"201\": \"\\u2581w1\"}", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    fs::remove_all(folder());
    CohereModelBuilder::write(folder(), {});
    // Replaces the vocabulary after the builder has run. The loader is then called directly, since
    // the fixture's helper would run the builder over the folder again.
    support::writeText(folder() / "vocab.json", row.json);
    if (!row.loads) {
      expectCohereError([&] {
        CoherePipeline::loadModels(folder(), folder(), folder(), CoherePipeline::DecoderVariant::v2, {});
      }, Case::modelNotFound, "Model not found: Invalid vocab.json format");
      continue;
    }
    const auto models =
        CoherePipeline::loadModels(folder(), folder(), folder(), CoherePipeline::DecoderVariant::v2, {});
    EXPECT_EQ(models.vocabulary, (CoherePipeline::Vocabulary{{201, "\u2581w1"}}));
  }
}

TEST(CoherePipelineText, JoinsPiecesAndDecodesBytePieces) {
  const CoherePipeline::Vocabulary vocabulary{
      {4, "<|start|>"}, {5, "<|pnc|>"}, {10, "\u2581hello"}, {11, "\u2581world"}, {12, "<0x0A>"},
      {13, "<0xE2>"},   {14, "<0x82>"}, {15, "<0xAC>"},      {16, "<0xZZ>"},      {17, "<0x41"},
      {18, ""},         {19, "\t."},   {2, "\u2581pad"}};
  struct Row {
    std::vector<int> tokens;
    std::string text;
  };
  // Bytes E2 82 AC join into one euro sign, while E2 alone becomes U+FFFD. Malformed byte pieces
  // stay as plain text. Id 2 is dropped although the vocabulary has a piece for it. Trimming takes
  // spaces and tabs at the ends only, so a final newline and an inner tab survive.
  const Row rows[] = {
      {{}, ""},
      {{10, 4, 12, 11}, "hello\n world"},
      {{10, 13, 14, 15}, "hello\u20AC"},
      {{10, 13}, "hello\uFFFD"},
      {{10, 16, 17}, "hello<0xZZ><0x41"},
      {{10, 99, 18, 5, 2, 11}, "hello world"},
      {{11, 12}, "world\n"},
      {{10, 19}, "hello\t."},
      {{19}, "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(CoherePipeline::convertTokensToText(row.tokens, vocabulary), row.text);
  }
}

TEST(CoherePipelineScores, PenaltiesChangeOnlyTheScoresOfEarlierIds) {
  std::vector<float> scores{0, 2.4f, -1.0f, 5.0f};
  // Positive scores are divided and negative ones multiplied, so both go down: 2.4 / 1.2 = 2 and
  // -1 * 1.2 = -1.2. Id 1 occurs twice but is penalised once, and id 9 lies past the four scores
  // and is ignored.
  CoherePipeline::applyRepetitionPenalty(scores, {1, 2, 1, 9}, 1.2f);
  EXPECT_FLOAT_EQ(scores[1], 2.0f);
  EXPECT_FLOAT_EQ(scores[2], -1.2f);
  EXPECT_EQ(scores[3], 5.0f);
  std::vector<float> unchanged{1, 2};
  CoherePipeline::applyRepetitionPenalty(unchanged, {0, 1}, 1.0f);
  CoherePipeline::applyRepetitionPenalty(unchanged, {}, 1.5f);
  EXPECT_EQ(unchanged, (std::vector<float>{1, 2}));

  struct Row {
    std::vector<int> history;
    int n;
    std::vector<size_t> banned;
  };
  // The last n - 1 ids are looked up earlier in the history, and whatever followed them is banned.
  // With n = 3 the tail 5 6 was followed by 7; with n = 2 the tail 5 was followed by 6 and by 7. A
  // history shorter than n bans nothing.
  const Row rows[] = {
      {{5, 6, 7, 5, 6}, 3, {7}},
      {{5, 6, 7, 5, 6}, 2, {7}},
      {{5, 6, 5, 7, 5}, 2, {6, 7}},
      {{5, 6, 7}, 1, {5, 6, 7}},
      {{5, 6}, 4, {}},
      {{5, 6, 7}, 0, {}},
      {{5, 6, 40}, 1, {5, 6}},  // ids past the scores are left alone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    std::vector<float> ngram(10, 1.0f);
    CoherePipeline::applyNoRepeatNgram(ngram, row.history, row.n);
    for (size_t id = 0; id < ngram.size(); ++id)
      EXPECT_EQ(ngram[id], std::count(row.banned.begin(), row.banned.end(), id) ? -1.0e9f : 1.0f) << id;
  }
}

TEST(CoherePipelineMerge, JoinsTokenStreamsAtTheirLongestCommonRun) {
  struct Row {
    std::vector<int> prefix, suffix, merged;
  };
  // The first row shares 3 4 5 6, so only 7 8 is appended. The second shares three ids, below the
  // minimum of four, and is joined whole. In the third the run stops short of the prefix's end:
  // the 9 after it is kept and the suffix continues from 7.
  const Row rows[] = {
      {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 9, 9}, {1, 2, 3, 4, 5, 6, 3, 4, 5, 9, 9}},
      {{1, 2, 3, 4, 5, 9}, {2, 3, 4, 5, 7}, {1, 2, 3, 4, 5, 9, 7}},
      {{}, {1, 2}, {1, 2}},
      {{1, 2}, {}, {1, 2}},
      // Of two runs of four the first found in the tail wins.
      {{1, 2, 3, 4, 8, 5, 6, 7, 8}, {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}, {1, 2, 3, 4, 8, 5, 6, 7, 8, 9}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.merged.size());
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(row.prefix, row.suffix, 32, 4), row.merged);
  }
  // Only the last 32 ids of the prefix and the first 32 of the suffix are compared.
  std::vector<int> prefix{1, 2, 3, 4, 5};
  // The 32 zeros push 1 to 5 out of the compared tail, so no run is found and the lengths simply
  // add up: 37 + 6 = 43.
  prefix.insert(prefix.end(), 32, 0);
  const std::vector<int> suffix{1, 2, 3, 4, 5, 7};
  EXPECT_EQ(CoherePipeline::mergeTokenStreams(prefix, suffix, 32, 4).size(), prefix.size() + suffix.size());
}

TEST(CoherePipelineMasks, HideWhatTheDecoderMustNotSee) {
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
  // 1000 * 438 / 3500 is 125.14 and rounds up to 126, so a partly filled encoder frame still
  // counts. The later rows show the floor of one frame, even for length 0, and the cap at the
  // sequence length.
  EXPECT_EQ(CoherePipeline::encoderValidFrames(1000, 438, 3500, 438), 126);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3500, 438), 13);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438, 3500, 438), 1);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);

  const auto values = [](const MLMultiArray& array) {
    std::vector<float> out;
    for (int64_t i = 0; i < array.count(); ++i) out.push_back(float(array[i]));
    return out;
  };
  const auto count = [](const std::vector<float>& v, float x) { return std::count(v.begin(), v.end(), x); };
  for (const auto dtype : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                           MLMultiArrayDataType::float64}) {
    SCOPED_TRACE(coreml::dataTypeName(dtype));
    // 0 leaves a position visible and -10000 hides it. That value is exact in half precision too,
    // so one equality check serves all three types. A valid count of 500 is cut to the 438
    // positions there are.
    const auto cross = values(*CoherePipeline::buildCrossAttentionMask(438, 126, dtype));
    EXPECT_EQ(cross.size(), 438u);
    EXPECT_EQ(count(cross, 0), 126);
    EXPECT_EQ(cross[126], -10000.0f);
    EXPECT_EQ(count(values(*CoherePipeline::buildCrossAttentionMask(438, 500, dtype)), 0), 438);
    // Steps count from 0, so step 40 sees 41 positions. The growing mask holds just those; the
    // fixed one pads them with 108 - 41 = 67 hidden ones, and at step 107 nothing is hidden.
    const auto v1 = values(*CoherePipeline::buildSelfAttentionMask(40, false, dtype));
    EXPECT_EQ(v1, std::vector<float>(41, 0.0f));
    const auto v2 = values(*CoherePipeline::buildSelfAttentionMask(40, true, dtype));
    ASSERT_EQ(v2.size(), 108u);
    EXPECT_EQ(count(v2, 0), 41);
    EXPECT_EQ(count(v2, -10000.0f), 67);
    EXPECT_EQ(v2[41], -10000.0f);
    EXPECT_EQ(count(values(*CoherePipeline::buildSelfAttentionMask(107, true, dtype)), 0), 108);
  }

  MLMultiArray half({2, 3}, MLMultiArrayDataType::float16);
  // The values run from -2.5 to 2.5 in whole steps and are exact in half precision, so widening
  // them must give equal floats in row order.
  for (int i = 0; i < 6; ++i) half.setValue(i, i - 2.5);
  EXPECT_EQ(CoherePipeline::copyLogitsFloat32(half), (std::vector<float>{-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f}));
  CoherePipeline::zeroFill(half);
  EXPECT_EQ(CoherePipeline::copyLogitsFloat32(half), std::vector<float>(6, 0.0f));
  MLMultiArray wide({3}, MLMultiArrayDataType::float64);
  // Only the last element is set; the expected zeros also rely on a new array starting out zeroed.
  wide.setValue(2, 7);
  EXPECT_EQ(CoherePipeline::copyLogitsFloat32(wide), (std::vector<float>{0, 0, 7}));
}

}  // namespace
}  // namespace aurelo
