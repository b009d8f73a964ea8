// Recognition values: settings normalisation, word timings from tokens, the
// JSON form of results and the error texts.
#include "aurelo/asr/asr_types.h"

#include <cmath>

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "support/case_texts.h"

namespace aurelo {
namespace {

// Fixes the id and confidence, which word building ignores, so the rows need to state only text
// and times.
TokenTiming tok(std::string text, double start, double end) {
  return TokenTiming{.token = std::move(text),
                     .tokenId = 1,
                     .startTime = start,
                     .endTime = end,
                     .confidence = 0.5f};
}

// Has the same three bytes as the marker in asr_types.cpp, which is local to that file. Being a
// std::string, it can be joined to literals with +.
const std::string kMark = "\xE2\x96\x81";

TEST(ASRConfig, DefaultsAndConcurrencyFloor) {
  const ASRConfig& d = ASRConfig::defaults();
  EXPECT_EQ(d.sampleRate, 16000);
  EXPECT_EQ(d.encoderHiddenSize, 1024);
  EXPECT_EQ(d.parallelChunkConcurrency, 4);
  EXPECT_EQ(d.streamingThreshold, 480000);
  EXPECT_TRUE(d.streamingEnabled && d.melChunkContext && !d.dualDecodeArbitration);
  EXPECT_EQ(d.tdtConfig, TdtConfig::defaults());
  // Zero and a negative value cover both sorts of input that the floor has to lift to 1.
  for (int64_t concurrency : {0, -3}) {
    ASRConfig c(16000, TdtConfig::defaults(), 1024, concurrency, true, 480000, true, false);
    EXPECT_EQ(c.parallelChunkConcurrency, 1);
  }
  const TdtConfig& t = TdtConfig::defaults();
  // Lists the fields in declaration order, so reordering TdtConfig breaks this line. The outer
  // parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(t, (TdtConfig{true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5}));
}

// Each row is one token stream with the words it must give. The gaps and overlaps in the times are
// deliberate: "lone mark splits" shows that "b" starts at its own 3, not at the mark's 1, and
// "blank inside a word" that the end is 3, not the blank's 5.
TEST(BuildWordTimings, JoinsSubwordTokens) {
  struct Row {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> expected;
  } rows[] = {
      {"empty", {}, {}},
      {"only skipped tokens", {tok("<blank>", 0, 1), tok("<pad>", 1, 2), tok("", 2, 3)}, {}},
      {"spaces",
       {tok(" hel", 0, 1), tok("lo", 1, 2), tok(" world", 2, 3)},
       {{"hello", 0, 2}, {"world", 2, 3}}},
      {"marks",
       {tok(kMark + "hel", 0, 1), tok("lo", 1, 2), tok(kMark + "world", 2, 3)},
       {{"hello", 0, 2}, {"world", 2, 3}}},
      {"unmarked first token", {tok("ab", 0, 1), tok("c", 1, 2)}, {{"abc", 0, 2}}},
      {"lone mark splits",
       {tok(" a", 0, 1), tok(kMark, 1, 2), tok("b", 3, 4)},
       {{"a", 0, 1}, {"b", 3, 4}}},
      {"blank inside a word",
       {tok(" a", 0, 1), tok("<blank>", 1, 5), tok("b", 2, 3)},
       {{"ab", 0, 3}}},
      {"whitespace word dropped", {tok(" \t", 0, 1), tok(" x", 1, 2)}, {{"x", 1, 2}}},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, since all rows share one assertion.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(buildWordTimings(row.tokens), row.expected);
  }
}

TEST(ASRResult, JsonWritesOptionalsOnlyWhenPresentAndReadsThemBack) {
  ASRResult bare{.text = "hi", .confidence = 0.5f, .duration = 1.5, .processingTime = 0.25};
  foundation::JSONValue json = bare.toJSON();
  // Exactly the four required keys; an optional one written as null would raise the count.
  EXPECT_EQ(json.asObject()->size(), 4u);
  EXPECT_EQ(ASRResult::fromJSON(json), bare);

  ASRResult full = bare;
  full.tokenTimings = std::vector<TokenTiming>{tok(" hi", 0, 0.08)};
  full.ctcDetectedTerms = std::vector<std::string>{"Vantle"};
  // Present but empty, to check that it does not come back as absent.
  full.ctcAppliedTerms = std::vector<std::string>{};
  full.performanceMetrics = ASRPerformanceMetrics{.preprocessorTime = 1, .encoderTime = 2};
  // Goes through written text, unlike the check on bare, so number formatting and parsing are
  // covered as well.
  EXPECT_EQ(ASRResult::fromJSON(foundation::parseJSON(foundation::writeJSON(full.toJSON()))), full);

  // Covers null optionals, an unknown key, and whole numbers where the members are floating point.
  auto withNulls = foundation::parseJSON(
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":null,"ctcAppliedTerms":null,"extra":7})");
  ASRResult read = ASRResult::fromJSON(withNulls);
  EXPECT_FALSE(read.tokenTimings || read.ctcAppliedTerms || read.performanceMetrics);
  EXPECT_EQ(read.duration, 2.0);

  // In turn: a required key left out, a required key of the wrong kind, and a fault inside a
  // nested token timing, which must reach the caller of the outer fromJSON.
  for (
      const char* broken :
      {R"({"confidence":1,"duration":2,"processingTime":3})",
       R"({"text":1,"confidence":1,"duration":2,"processingTime":3})",
       R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":[{"token":"x"}]})"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(ASRResult::fromJSON(foundation::parseJSON(broken)), foundation::JSONError);
  }
}

TEST(ASRResult, RescoringKeepsEverythingButTextAndTerms) {
  ASRResult r{.text = "a",
              .confidence = 0.7f,
              .duration = 2,
              .processingTime = 0,
              .tokenTimings = std::vector<TokenTiming>{}};
  ASRResult s = r.withRescoring("b", std::vector<std::string>{"x"}, std::nullopt);
  EXPECT_EQ(s.text, "b");
  EXPECT_EQ(s.ctcDetectedTerms, (std::vector<std::string>{"x"}));
  EXPECT_EQ(s.tokenTimings, r.tokenTimings);
  // The processing time is 0, so 2 / 0 in floats gives infinity.
  EXPECT_TRUE(std::isinf(r.rtfx()));
}

// Builds one error from each of the nine factories and pairs it with its full text, so a change of
// wording must be repeated here. The file access row also proves the swapped placeholders, with
// the path before the description.
TEST(ASRError, Descriptions) {
  support::expectCaseTexts<ASRError>(
      {
          {ASRError::processingFailed("x"), "ASR processing failed: x"},
          {ASRError::unsupportedPlatform("only here"), "only here"},
          {ASRError::streamingConversionFailed("bad"), "Streaming audio conversion failed: bad"},
          {ASRError::fileAccessFailed("/tmp/a.wav", "gone"),
           "Failed to access audio file at /tmp/a.wav: gone"},
          {ASRError::encoderInstantiationFailed("m"), "Encoder ANE program failed to instantiate: m"},
          {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
          {ASRError::invalidAudioData(),
           "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
          {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
          {ASRError::modelCompilationFailed(),
           "CoreML model compilation failed after recovery attempts."},
      },
      "Aurelo.ASRError");
}

}  // namespace
}  // namespace aurelo
