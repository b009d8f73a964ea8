/*
 * Writes small metadata files into a temporary folder, loads them through the real constructor and
 * compares the resulting values. Between them the tests cover built-in values, explicit keys,
 * derived fallbacks, collections with a bad element and the error type of each kind of failure.
 * The prompt lookup is tested apart, on a configuration edited in memory, and needs no file.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_streaming_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "aurelo/asr/asr_error.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Config = NemotronMultilingualStreamingConfig;

class MultilingualMetadataTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const std::filesystem::path path = home.root() / "metadata.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone reads the path. Truncation lets a test call this repeatedly with the same file name.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  Config read(const std::string& text) { return Config(write(text)); }

  support::TempHome home;
};

TEST_F(MultilingualMetadataTest, BuiltInValues) {
  const Config config;
  EXPECT_EQ(config.chunkSamples(), 17'920);
  EXPECT_EQ(config.totalMelFrames, 121);
  EXPECT_EQ(config.blankIdx, 13087);
  EXPECT_EQ(config.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
  EXPECT_TRUE(config.langTagTokenIds.empty());
  // Equality covers every member, so this ties the constructor's fallbacks to the initialisers in
  // the header: a default changed in only one of the two places fails here.
  EXPECT_EQ(read("{}"), config);
  EXPECT_EQ(read(R"({"unknown": [1, 2], "sample_rate": null})"), config);
}

TEST_F(MultilingualMetadataTest, DecodesEveryKey) {
  // The values differ from the derived fallbacks as well as from the built-in ones. 56 frames
  // would derive 560 ms and 65 total frames, and a vocabulary of 1024 a blank of 1024, so 600, 60
  // and 1030 can only have come from the file.
  const Config config = read(R"({
    "sample_rate": 8000, "mel_features": 80, "chunk_mel_frames": 56, "chunk_ms": 600,
    "pre_encode_cache": 4, "total_mel_frames": 60, "vocab_size": 1024, "blank_idx": 1030,
    "encoder_dim": 512, "decoder_hidden": 320, "decoder_layers": 1,
    "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [5, 6.0, 7],
    "num_prompts": 16, "default_prompt_id": 3, "prompt_dictionary": {"en": 2, "de": 4},
    "lang_tag_token_ids": [9, 5, 5]})");
  EXPECT_EQ(config.sampleRate, 8000);
  EXPECT_EQ(config.melFeatures, 80);
  EXPECT_EQ(config.chunkMelFrames, 56);
  EXPECT_EQ(config.chunkMs, 600);
  EXPECT_EQ(config.preEncodeCache, 4);
  EXPECT_EQ(config.totalMelFrames, 60);
  EXPECT_EQ(config.vocabSize, 1024);
  EXPECT_EQ(config.blankIdx, 1030);
  EXPECT_EQ(config.encoderDim, 512);
  EXPECT_EQ(config.decoderHidden, 320);
  EXPECT_EQ(config.decoderLayers, 1);
  EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(config.numPrompts, 16);
  EXPECT_EQ(config.defaultPromptId, 3);
  EXPECT_EQ(config.promptDictionary, (std::map<std::string, std::int64_t>{{"en", 2}, {"de", 4}}));
  // The ids go into a set, so the repeated 5 counts once and the file's order is lost.
  EXPECT_EQ(config.langTagTokenIds, (std::set<std::int64_t>{5, 9}));
}

TEST_F(MultilingualMetadataTest, Fallbacks) {
  struct Row {
    const char* json;
    std::int64_t chunkMs, totalMelFrames, chunkSamples, vocabSize, blankIdx, sampleRate;
  };
  // For 56 frames the expected values are 56 * 10 = 560, 56 + 9 = 65 and 56 * 160 = 8960; a
  // pre_encode_cache of 4 leaves the 65 alone. 56.5 is not rounded but replaced by 112, true does
  // not count as 1, 1e300 does not fit 64 bits, and 2.4e4 is accepted because it is a whole
  // number.
  const Row rows[] = {
      {R"({"chunk_mel_frames": 56})", 560, 65, 8960, 13087, 13087, 16000},
      {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", 560, 65, 8960, 13087, 13087, 16000},
      {R"({"chunk_mel_frames": 56.0})", 560, 65, 8960, 13087, 13087, 16000},
      {R"({"chunk_mel_frames": 56.5})", 1120, 121, 17920, 13087, 13087, 16000},
      {R"({"vocab_size": 1024})", 1120, 121, 17920, 1024, 1024, 16000},
      {R"({"vocab_size": "1024"})", 1120, 121, 17920, 13087, 13087, 16000},
      {R"({"vocab_size": 1024, "blank_idx": true})", 1120, 121, 17920, 1024, 1024, 16000},
      {R"({"sample_rate": "16000"})", 1120, 121, 17920, 13087, 13087, 16000},
      {R"({"sample_rate": 1e300})", 1120, 121, 17920, 13087, 13087, 16000},
      {R"({"sample_rate": 2.4e4})", 1120, 121, 17920, 13087, 13087, 24000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const Config config = read(row.json);
    EXPECT_EQ(config.chunkMs, row.chunkMs);
    EXPECT_EQ(config.totalMelFrames, row.totalMelFrames);
    EXPECT_EQ(config.chunkSamples(), row.chunkSamples);
    EXPECT_EQ(config.vocabSize, row.vocabSize);
    EXPECT_EQ(config.blankIdx, row.blankIdx);
    EXPECT_EQ(config.sampleRate, row.sampleRate);
  }
}

TEST_F(MultilingualMetadataTest, BadCollectionsFallBackWhole) {
  // Valid neighbours are not salvaged: the 5 in the tag list and the "en" entry are discarded
  // along with the bad elements beside them.
  const Config config = read(R"({"lang_tag_token_ids": [5, "x"], "cache_time_shape": [1, null],
      "cache_channel_shape": 4, "prompt_dictionary": {"en": 2, "fr": "3"}})");
  EXPECT_TRUE(config.langTagTokenIds.empty());
  EXPECT_EQ(config.cacheTimeShape, Config().cacheTimeShape);
  EXPECT_EQ(config.cacheChannelShape, Config().cacheChannelShape);
  EXPECT_EQ(config.promptDictionary, Config().promptDictionary);
}

TEST_F(MultilingualMetadataTest, Failures) {
  try {
    read("[1, 2]");
    // FAIL returns from the test without throwing, so the handler below cannot swallow it.
    FAIL() << "a top-level array was accepted";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.message(), "Invalid multilingual metadata.json format");
  }
  EXPECT_THROW(read("{\"sample_rate\": "), foundation::JSONError);
  // A lone number is well-formed JSON, yet it ends in the same error type as the truncated text
  // above and not in the ASRError that an array gets.
  EXPECT_THROW(read("42"), foundation::JSONError);
  EXPECT_THROW(Config(home.root() / "missing.json"), foundation::PlatformError);
  // A path through a plain file fails for real, also as root.
  const std::filesystem::path plain = write("{}");
  EXPECT_THROW(Config(plain / "metadata.json"), foundation::PlatformError);
}

TEST(MultilingualPromptTest, PromptLookup) {
  Config config;
  // Differs from the 101 of "auto", so a row that expects 100 proves that the lookup fell through
  // to the default and did not find "auto".
  config.defaultPromptId = 100;
  config.promptDictionary = {{"auto", 101}, {"en", 2}, {"en-US", 1}, {"pt-BR", 7}};
  struct Row {
    std::optional<std::string> code;
    std::int64_t expected;
  };
  // "-en-us" loses its empty first piece and becomes "en-US", giving 1. "en--US" splits into "en"
  // and "-US", whose joined form is no key, so "en" gives 2. "_" turns into a lone dash, has no
  // pieces and gets the default.
  const Row rows[] = {
      {std::nullopt, 100}, {"", 100},       {"en-US", 1},       {"pt_BR", 7},  {"pt_br", 7},
      {"PT-br", 7},        {"EN", 2},       {"EN-gb", 2},       {"en-US-posix", 2},
      {"fr-FR", 100},      {"auto", 101},   {"-en-us", 1},      {"en--US", 2}, {"_", 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code.value_or("<absent>"));
    EXPECT_EQ(config.promptId(row.code), row.expected);
  }
  config.promptDictionary.clear();
  // "auto" is an ordinary key with no built-in meaning; without its entry it gets the default like
  // any unknown code.
  EXPECT_EQ(config.promptId("auto"), 100);
}

}  // namespace
}  // namespace aurelo
