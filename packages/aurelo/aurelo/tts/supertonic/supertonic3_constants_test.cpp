/*
 * Checks two tables of fixed facts: the chunk limit and availability that Supertonic3Constants
 * gives a language code, and the text, number and domain that Supertonic3Error gives its cases.
 * Each test walks an array of rows and puts the current row in a trace, so a failed expectation
 * tells which row it came from. The expected messages are written out in full, so rewording one or
 * changing the language list means changing it here too.
 */
#include <string>

#include <gtest/gtest.h>

#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"

namespace aurelo {
namespace {

TEST(Supertonic3ConstantsTest, ChunkLimitByLanguage) {
  struct Row {
    std::string code;
    int limit;
    bool available;
  };
  // Limit and availability are separate answers: "zh" is not available and still gets 70, the same
  // as "en", so a limit must not be read as proof that a language is supported.
  const Row rows[] = {{"en", 70, true}, {"ko", 57, true}, {"ja", 57, true},
                      {"na", 70, true}, {"zh", 70, false}, {"", 70, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(Supertonic3Constants::maxChunkLength(row.code), row.limit);
    EXPECT_EQ(Supertonic3Constants::isAvailableLanguage(row.code), row.available);
  }
}

TEST(Supertonic3ErrorTest, Descriptions) {
  struct Row {
    Supertonic3Error error;
    int code;
    std::string expected;
  };
  // The codes run from 0 to 12 in the order of Supertonic3Error::Kind, so a case put in the middle
  // of that enum shifts the later ones and fails here. The two shape rows share code 5; the second
  // shows that an empty shape prints as [].
  const Row rows[] = {
      {Supertonic3Error::modelFileNotFound("vocoder.mlmodelc"), 0,
       "Supertonic3 model file not found: vocoder.mlmodelc"},
      {Supertonic3Error::corruptedModel("text_encoder", "bad header"), 1,
       "Supertonic3 model appears corrupted: text_encoder (bad header)"},
      {Supertonic3Error::downloadFailed("HTTP 404"), 2, "Supertonic3 download failed: HTTP 404"},
      {Supertonic3Error::unsupportedLanguage("zh"), 3,
       "Supertonic3 unsupported language 'zh'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
       "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
      {Supertonic3Error::voiceStyleLoadFailed("/v/F1.json", "no such file"), 4,
       "Supertonic3 voice style load failed at /v/F1.json: no such file"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {1, 8}), 5,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 8]"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {}), 5,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got []"},
      {Supertonic3Error::unicodeIndexerLoadFailed("truncated"), 6,
       "Supertonic3 unicode_indexer.json load failed: truncated"},
      {Supertonic3Error::configLoadFailed("not JSON"), 7, "Supertonic3 tts.json load failed: not JSON"},
      {Supertonic3Error::textTooLong(140, 128), 8, "Supertonic3 input chunk has 140 chars; max chunk length is 128."},
      {Supertonic3Error::inferenceFailed("vocoder", "nan"), 9, "Supertonic3 vocoder inference failed: nan"},
      {Supertonic3Error::invalidTensorShape("duration", "[1]", "[2]"), 10,
       "Supertonic3 duration tensor shape mismatch: expected [1], got [2]"},
      {Supertonic3Error::notInitialized(), 11,
       "Supertonic3 manager has not been initialized. Call initialize() first."},
      {Supertonic3Error::emptyText(), 12, "Supertonic3 received empty text after normalization."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.error.description(), row.expected);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.domain(), "Aurelo.Supertonic3Error");
  }
  EXPECT_EQ(Supertonic3Error::emptyText().code(), 12);
}

}  // namespace
}  // namespace aurelo
