/*
 * Pins the Cohere recogniser's constants, language table, code lookup and prompts to literal
 * values. Most tests walk a table of rows and compare each with what the header or its functions
 * return, so an intended change to a number must be made here too. The language test also ties
 * together the enumeration order, allCases and the hash.
 */
#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "aurelo/asr/cohere/cohere_asr_config.h"

namespace aurelo {
namespace {

namespace C = CohereAsrConfig;
using C::Language;

TEST(CohereAsrConfigTest, Constants) {
  struct Row {
    const char* name;
    // Double holds the int and float constants used here exactly, so one row type serves both and
    // equality can be strict.
    double value;
    double expected;
  };
  const Row rows[] = {
      {"sampleRate", C::sampleRate, 16000},
      {"maxAudioSeconds", C::maxAudioSeconds, 35},
      {"maxSamples", C::maxSamples, 560000},
      {"chunkOverlapSeconds", C::chunkOverlapSeconds, 5},
      {"chunkHopSeconds", C::chunkHopSeconds, 30},
      {"vocabSize", C::vocabSize, 16384},
      {"encoderHiddenSize", C::encoderHiddenSize, 1280},
      {"decoderHiddenSize", C::decoderHiddenSize, 1024},
      {"numEncoderLayers", C::numEncoderLayers, 48},
      {"numDecoderLayers", C::numDecoderLayers, 8},
      {"numDecoderHeads", C::numDecoderHeads, 8},
      {"headDim", C::headDim, 128},
      {"maxSeqLen", C::maxSeqLen, 108},
      {"numMelBins", C::numMelBins, 128},
      {"MelSpec::nFFT", C::MelSpec::nFFT, 512},
      {"MelSpec::hopLength", C::MelSpec::hopLength, 160},
      {"MelSpec::nMels", C::MelSpec::nMels, 128},
      {"MelSpec::fMin", C::MelSpec::fMin, 0},
      {"MelSpec::fMax", C::MelSpec::fMax, 8000},
      {"MelSpec::preemphasis", C::MelSpec::preemphasis, 0.97f},
      {"unkToken", C::SpecialTokens::unkToken, 0},
      {"noSpeechToken", C::SpecialTokens::noSpeechToken, 1},
      {"padToken", C::SpecialTokens::padToken, 2},
      {"eosToken", C::SpecialTokens::eosToken, 3},
      {"startToken", C::SpecialTokens::startToken, 4},
      {"startOfContext", C::SpecialTokens::startOfContext, 7},
      {"emoUndefined", C::SpecialTokens::emoUndefined, 16},
      {"pnc", C::SpecialTokens::pnc, 5},
      {"noitn", C::SpecialTokens::noitn, 9},
      {"notimestamp", C::SpecialTokens::notimestamp, 11},
      {"nodiarize", C::SpecialTokens::nodiarize, 13},
      {"wordBoundary", C::SpecialTokens::wordBoundary, 13764},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value, row.expected);
  }
  // Checks how the constants relate, not just their values: 30 + 5 = 35 seconds.
  EXPECT_EQ(C::chunkHopSeconds + C::chunkOverlapSeconds, C::maxAudioSeconds);
  // 560000 samples at a hop of 160 make 3500 hops with no remainder.
  EXPECT_EQ(C::maxSamples / C::MelSpec::hopLength, 3500);
}

// The rows follow the declaration order, so a language inserted in the middle has to be inserted
// at the same place here.
TEST(CohereAsrConfigTest, LanguagesInOrder) {
  struct Row {
    Language language;
    const char* raw;
    const char* name;
    int tokenId;
  };
  const Row rows[] = {
      {Language::english, "en", "English", 62},
      {Language::french, "fr", "French", 69},
      {Language::german, "de", "German", 76},
      {Language::spanish, "es", "Spanish", 169},
      {Language::italian, "it", "Italian", 97},
      {Language::portuguese, "pt", "Portuguese", 149},
      {Language::dutch, "nl", "Dutch", 60},
      {Language::polish, "pl", "Polish", 148},
      {Language::greek, "el", "Greek", 77},
      {Language::arabic, "ar", "Arabic", 28},
      {Language::japanese, "ja", "Japanese", 98},
      {Language::chinese, "zh", "Chinese", 50},
      {Language::vietnamese, "vi", "Vietnamese", 194},
      {Language::korean, "ko", "Korean", 110},
  };
  // Asserts instead of expecting, because the loop indexes allCases by row number and must not run
  // if the sizes differ.
  ASSERT_EQ(C::allCases.size(), std::size(rows));
  std::unordered_set<Language> seen;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(C::allCases[i], row.language);
    EXPECT_EQ(C::rawValue(row.language), row.raw);
    EXPECT_EQ(C::englishName(row.language), row.name);
    EXPECT_EQ(C::tokenId(row.language), row.tokenId);
    EXPECT_EQ(C::languageFromRawValue(row.raw), row.language);
    // Holds the language hash to that of its code, so changing a code also changes the hash.
    EXPECT_EQ(std::hash<Language>()(row.language), std::hash<std::string_view>()(row.raw));
    seen.insert(row.language);
  }
  // The set keeps distinct languages only, so a case listed twice would leave fewer than 14.
  EXPECT_EQ(seen.size(), 14u);
}

// Near misses: other letter case, a longer code, the English name and a trailing space must each
// give no language, which shows that the lookup neither folds case nor trims.
TEST(CohereAsrConfigTest, RawValueLookupIsExact) {
  for (const char* raw : {"EN", "eng", "", "english", "en ", "En"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(C::languageFromRawValue(raw), std::nullopt);
  }
}

TEST(CohereAsrConfigTest, PromptSequences) {
  struct Row {
    Language language;
    std::array<int, 10> expected;
  };
  // Between rows only the fifth and sixth entries differ; both hold the language's id, such as 28
  // for Arabic.
  const Row rows[] = {
      {Language::japanese, {13764, 7, 4, 16, 98, 98, 5, 9, 11, 13}},
      {Language::arabic, {13764, 7, 4, 16, 28, 28, 5, 9, 11, 13}},
      {Language::english, {13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}},
      {Language::vietnamese, {13764, 7, 4, 16, 194, 194, 5, 9, 11, 13}},
  };
  for (const Row& row : rows) {
    // Printed as a number because the scoped enumeration has no stream operator here.
    SCOPED_TRACE(static_cast<int>(row.language));
    EXPECT_EQ(C::promptSequence(row.language), row.expected);
  }
  // The prompt takes 10 of the 108 positions, leaving 98. The size is cast to int so that the
  // subtraction stays signed.
  EXPECT_EQ(C::maxSeqLen - static_cast<int>(C::promptSequence(Language::korean).size()), 98);
}

}  // namespace
}  // namespace aurelo
