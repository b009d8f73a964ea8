/*
 * Writes small metadata.json texts to a temporary folder and checks what the config makes of them:
 * the two sets of defaults, which JSON values count as integers, and which documents and
 * geometries are refused. Most cases go through fromFile(), so accepted rows must also pass
 * validation. The refusal table calls read() as well, to separate reading from validating.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_streaming_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelo/asr/asr_error.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Config = NemotronStreamingConfig;

class NemotronStreamingConfigTest : public support::TempHomeTest {
 protected:
  // Each call overwrites the same file, so a returned path is good only until the next call.
  std::filesystem::path file(const std::string& text) {
    const auto path = tempHome.root() / "metadata.json";
    support::writeText(path, text);
    return path;
  }
};

TEST_F(NemotronStreamingConfigTest, EmptyFileGivesThe1120msDefaultsAndTheTypeThe2240msOnes) {
  // An empty object is still an object, so each field takes its file fallback and the result
  // validates.
  const Config read = Config::fromFile(file("{}"));
  // Unnamed members take the type's 2240 ms defaults, so the comparison also shows that these
  // three fields are the only ones in which the two sets differ.
  EXPECT_EQ(read, (Config{.chunkMelFrames = 112, .chunkMs = 1120, .totalMelFrames = 121}));
  EXPECT_EQ(read.sampleRate, 16000);
  EXPECT_EQ(read.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
  EXPECT_EQ(read.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
  // 112 frames of 160 samples; the type's own 224 frames give 35840 below.
  EXPECT_EQ(read.chunkSamples(), 17920);
  const Config built;
  EXPECT_EQ(built.chunkMelFrames, 224);
  EXPECT_EQ(built.chunkMs, 2240);
  EXPECT_EQ(built.totalMelFrames, 233);
  EXPECT_EQ(built.chunkSamples(), 35840);
}

TEST_F(NemotronStreamingConfigTest, ExactIntegersAreTakenAndEverythingElseFallsBack) {
  struct Row {
    std::string json;
    // A function picks the field, so that one table can look at different members and even at the
    // length of a shape.
    std::function<int64_t(const Config&)> field;
    int64_t expected;
  };
  // 56.0 counts as an exact integer, while 56.5, a string, null and true fall back to 112. The one
  // bad element in the channel shape restores the whole default, hence 24 and not 2 at index 1.
  const std::vector<Row> table{
      {R"({"chunk_mel_frames": 56, "total_mel_frames": 65})", [](const Config& c) { return c.totalMelFrames; }, 65},
      {R"({"chunk_mel_frames": 56})", [](const Config& c) { return c.chunkMelFrames; }, 56},
      {R"({"chunk_mel_frames": "56"})", [](const Config& c) { return c.chunkMelFrames; }, 112},
      {R"({"chunk_mel_frames": 56.5})", [](const Config& c) { return c.chunkMelFrames; }, 112},
      {R"({"chunk_mel_frames": 56.0})", [](const Config& c) { return c.chunkMelFrames; }, 56},
      {R"({"chunk_mel_frames": null})", [](const Config& c) { return c.chunkMelFrames; }, 112},
      {R"({"chunk_mel_frames": true})", [](const Config& c) { return c.chunkMelFrames; }, 112},
      {R"({"blank_idx": 1030, "other": 4})", [](const Config& c) { return c.blankIdx; }, 1030},
      {R"({"cache_channel_shape": [1, 2, "3"]})", [](const Config& c) { return c.cacheChannelShape[1]; }, 24},
      {R"({"cache_time_shape": [4, 5]})", [](const Config& c) { return int64_t(c.cacheTimeShape.size()); }, 2},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(row.field(Config::fromFile(file(row.json))), row.expected);
  }
}

TEST_F(NemotronStreamingConfigTest, DocumentsThatAreNotObjectsAreRefused) {
  // All three are valid JSON, so it is the top-level check that refuses them and not the parser.
  for (const char* text : {"[1, 2]", "42", "\"text\""}) {
    SCOPED_TRACE(text);
    try {
      Config::fromFile(file(text));
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test too.
      FAIL() << "read";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), "ASR processing failed: Invalid metadata.json format");
    }
  }
  // Text cut off in mid-object fails in the parser, and a missing file in the reader; neither is
  // turned into an ASRError.
  EXPECT_THROW(Config::fromFile(file("{\"chunk_ms\": ")), foundation::JSONError);
  EXPECT_THROW(Config::fromFile(tempHome.root() / "missing.json"), foundation::PlatformError);
}

TEST_F(NemotronStreamingConfigTest, GeometriesNoModelCanHaveAreRefusedNamingTheKey) {
  struct Row {
    std::string json;
    std::string message;
  };
  // Most numbers sit at or beyond a limit. 4611686018427387904 is 2^62, which times 160 would
  // overflow 64 bits; 2147483648 is one above the largest int32_t; the last shape has 2^30
  // elements against a limit of 2^28. The cache of 200 is refused under total_mel_frames, because
  // it is compared with the fallback of 121.
  const std::vector<Row> table{
      {R"({"chunk_mel_frames": 0})", "\"chunk_mel_frames\" must be positive, not 0"},
      {R"({"chunk_mel_frames": -112})", "\"chunk_mel_frames\" must be positive, not -112"},
      {R"({"chunk_mel_frames": 4611686018427387904})", "\"chunk_mel_frames\" is too large"},
      {R"({"pre_encode_cache": -1})", "\"pre_encode_cache\" must not be negative, not -1"},
      {R"({"pre_encode_cache": 200})", "\"total_mel_frames\" must hold the 200 cached frames, not 121"},
      {R"({"mel_features": 0})", "\"mel_features\" must be positive, not 0"},
      {R"({"decoder_layers": 0})", "\"decoder_layers\" must be positive, not 0"},
      {R"({"decoder_hidden": -640})", "\"decoder_hidden\" must be positive, not -640"},
      {R"({"blank_idx": 2147483648})", "\"blank_idx\" is outside 32 bits: 2147483648"},
      {R"({"cache_channel_shape": [1, -24, 70, 1024]})", "\"cache_channel_shape\" has the negative dimension -24"},
      {R"({"cache_time_shape": [4294967296, 4294967296, 8]})", "\"cache_time_shape\" is too large"},
      {R"({"cache_time_shape": [1, 1024, 1024, 1024]})", "\"cache_time_shape\" is too large"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.json);
    const auto path = file(row.json);
    // read() takes the same file without complaint, which shows that the refusal comes from
    // validate().
    EXPECT_NO_THROW(Config::read(path));
    try {
      Config::fromFile(path);
      FAIL() << "accepted";
    } catch (const ASRError& error) {
      // The whole message is compared, so a geometry that breaks several rules would have to name
      // the one checked first.
      EXPECT_EQ(error.description(), "ASR processing failed: Invalid metadata.json format: " + row.message);
    }
  }
  // An empty cache is a valid cache.
  EXPECT_NO_THROW(Config::fromFile(file(R"({"cache_time_shape": [1, 0, 8]})")));
}

}  // namespace
}  // namespace aurelo
