/*
 * Tests voice style loading, config decoding, voice names and estimator variants, mostly through
 * tables of rows. The style tests build JSON text with component and voiceFile, write it under a
 * temporary home and load it from there. Expected error texts are compared in full, which fixes
 * both the wording and the order of the checks.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/supertonic/supertonic3_config.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_voice.h"
#include "aurelo/tts/supertonic/supertonic3_voice_style.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

// A component of the given dims whose values count 0, 1, 2, … (with
// `dropLast` values left off the final row).
std::string component(std::vector<int64_t> dims, int dropLast = 0) {
  // The text is built by hand so that data and dims can be made to disagree, which a typed encoder
  // would not make as easy.
  std::string data = "[";
  int next = 0;
  // Dims of two entries still yield data nested three deep, with one plane. Such a component
  // therefore decodes, and fails only when its dims are compared.
  const int planes = static_cast<int>(dims.size() == 3 ? dims[0] : 1);
  const int rows = static_cast<int>(dims.size() == 3 ? dims[1] : dims[0]);
  const int width = static_cast<int>(dims.back());
  for (int p = 0; p < planes; ++p) {
    data += p ? ",[" : "[";
    for (int r = 0; r < rows; ++r) {
      data += r ? ",[" : "[";
      // Only the last row of the last plane is shortened; the other rows keep the full width.
      int count = (p == planes - 1 && r == rows - 1) ? width - dropLast : width;
      // The counter runs on across rows and planes, so each value equals its index after
      // flattening. For dims 1, 8, 16 the last value is 127.
      for (int i = 0; i < count; ++i) data += (i ? "," : "") + std::to_string(next++);
      data += "]";
    }
    data += "]";
  }
  data += "]";
  std::string dimsText;
  for (size_t i = 0; i < dims.size(); ++i) dimsText += (i ? "," : "") + std::to_string(dims[i]);
  return "{\"data\":" + data + ",\"dims\":[" + dimsText + "],\"type\":\"float32\"}";
}

// The additional member "extra" makes each file built here also check that unknown members are
// ignored.
std::string voiceFile(const std::string& ttl, const std::string& dp) {
  return "{\"style_ttl\":" + ttl + ",\"style_dp\":" + dp + ",\"extra\":1}";
}

class Supertonic3VoiceStyleTest : public support::TempHomeTest {};

TEST_F(Supertonic3VoiceStyleTest, LoadsAndFlattensNamedForTheFile) {
  std::filesystem::path file = tempHome.home() / "any" / "F3.json";
  support::writeText(file, voiceFile(component({1, 50, 256}, 1), component({1, 8, 16})));
  Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(file);
  EXPECT_EQ(style.name, "F3");
  EXPECT_EQ(style.ttlDims, (std::vector<int64_t>{1, 50, 256}));
  // One value was dropped from 1 * 50 * 256 = 12800, yet loading succeeds because only the dims
  // are checked.
  ASSERT_EQ(style.ttlValues.size(), 12799u);  // the count is left to the chain
  // Index 257 is the second value of the second row, so this fails if rows are joined in the wrong
  // order or with gaps.
  EXPECT_EQ(style.ttlValues[257], 257.0f);
  EXPECT_EQ(style.dpDims, (std::vector<int64_t>{1, 8, 16}));
  ASSERT_EQ(style.dpValues.size(), 128u);
  EXPECT_EQ(style.dpValues[127], 127.0f);
}

// Each row puts different contents in the same file and compares the whole description, including
// the path for load failures.
TEST_F(Supertonic3VoiceStyleTest, Failures) {
  const std::string goodTtl = component({1, 50, 256});
  const std::string goodDp = component({1, 8, 16});
  std::string noType = goodDp;
  // Cuts the type member out together with its leading comma, so the text remains valid JSON and
  // the failure is the missing member, not a parse error.
  noType.erase(noType.find(",\"type\""), std::string(",\"type\":\"float32\"").size());
  std::string hugeDims = goodTtl;
  // Replaces the 10 characters of the dims text. 4294967297 is 2^32 + 1, which would become 1 if
  // cut to 32 bits and would then match the expected first dim.
  hugeDims.replace(hugeDims.find("[1,50,256]"), 10, "[4294967297,50,256]");
  std::filesystem::path path = tempHome.home() / "M1.json";
  struct Row {
    std::string name;
    std::string contents;
    std::string expected;
  };
  // In the first row both components have wrong dims, and the expected text names style_ttl
  // because load checks it first.
  const Row rows[] = {
      {"ttl checked first", voiceFile(component({50, 256}), component({8, 16})),
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
      {"dims compared in 64 bits", voiceFile(hugeDims, goodDp),
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [4294967297, 50, 256]"},
      {"dp dims", voiceFile(goodTtl, component({1, 16, 8})),
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
      {"missing type", voiceFile(goodTtl, noType),
       "Supertonic3 voice style load failed at " + path.string() + ": decode: missing member \"type\""},
      {"missing component", "{\"style_ttl\":" + goodTtl + "}",
       "Supertonic3 voice style load failed at " + path.string() + ": decode: missing member \"style_dp\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::writeText(path, row.contents);
    try {
      Supertonic3VoiceStyle::load(path);
      // Reached only when load does not throw; without it a row that loads would pass unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.description(), row.expected);
    }
  }
  std::filesystem::path missing = tempHome.home() / "absent" / "M2.json";
  try {
    Supertonic3VoiceStyle::load(missing);
    ADD_FAILURE() << "loaded";
  } catch (const Supertonic3Error& error) {
    // Only the kind and the path are compared here, since the rest of the message comes from the
    // file-reading code.
    EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
    EXPECT_EQ(error.text(), missing.string());
  }
}

TEST(Supertonic3ConfigTest, Decoding) {
  struct Row {
    std::string json;
    bool decodes;
    Supertonic3Config expected;
  };
  // The rows cover the default values, other values with an unknown member "x", a missing "ttl", a
  // number given as a string, and a top level that is not an object.
  const Row rows[] = {
      {R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
       true, Supertonic3Config::defaults()},
      {R"({"ae":{"sample_rate":22050,"base_chunk_size":256,"x":1},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})",
       true, {{22050, 256}, {4, 8}}},
      {R"({"ae":{"sample_rate":22050,"base_chunk_size":256}})", false, {}},
      {R"({"ae":{"sample_rate":"44100","base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
       false, {}},
      {"[]", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // Stays empty when decoding throws JSONError, so one has_value comparison serves both
    // outcomes. Any other exception type escapes and fails the test.
    std::optional<Supertonic3Config> config;
    try {
      config = Supertonic3Config::fromJSON(foundation::parseJSON(row.json));
    } catch (const foundation::JSONError&) {
    }
    ASSERT_EQ(config.has_value(), row.decodes);
    if (config) {
      EXPECT_EQ(*config, row.expected);
      // Encoding and decoding again must give an equal config.
      EXPECT_EQ(Supertonic3Config::fromJSON(config->toJSON()), *config);
    }
  }
  Supertonic3Config defaults = Supertonic3Config::defaults();
  // 512 * 6 = 3072, the product of the default chunk size and compression factor.
  EXPECT_EQ(defaults.ae.baseChunkSize * defaults.ttl.chunkCompressFactor, 3072);
}

TEST(Supertonic3VoiceTest, Names) {
  struct Row {
    std::string text;
    std::optional<Supertonic3Voice> byRaw;
    std::optional<Supertonic3Voice> byName;
  };
  // Lower-case text is found by name but not by raw value; "male1" and the empty string are found
  // by neither.
  const Row rows[] = {{"F1", Supertonic3Voice::f1, Supertonic3Voice::f1},
                      {"f1", std::nullopt, Supertonic3Voice::f1},
                      {"m3", std::nullopt, Supertonic3Voice::m3},
                      {"M5", Supertonic3Voice::m5, Supertonic3Voice::m5},
                      {"male1", std::nullopt, std::nullopt},
                      {"", std::nullopt, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(supertonic3VoiceFromRawValue(row.text), row.byRaw);
    EXPECT_EQ(supertonic3VoiceFromName(row.text), row.byName);
  }
  EXPECT_EQ(fileName(kDefaultSupertonic3Voice), "voice_styles/M1.json");
  // Indexes 4 and 5 straddle the change from the F voices to the M voices, which pins the order of
  // the array.
  EXPECT_EQ(rawValue(kAllSupertonic3Voices[4]), "F5");
  EXPECT_EQ(rawValue(kAllSupertonic3Voices[5]), "M1");
  EXPECT_EQ(supertonic3QuantizationFromRawValue("int6"), Supertonic3Quantization::int6);
  // Unlike voices, quantizations have no lookup that ignores case.
  EXPECT_EQ(supertonic3QuantizationFromRawValue("INT6"), std::nullopt);
}

TEST(Supertonic3VectorEstimatorTest, EqualityAndVariants) {
  using E = Supertonic3VectorEstimator;
  using Q = Supertonic3Quantization;
  // Equality takes in both the kind and the quantization; the two inequalities below change one of
  // them at a time.
  EXPECT_EQ(E::aneBucketed(Q::int8), E::aneBucketed(Q::int8));
  EXPECT_NE(E::aneBucketed(Q::int8), E::aneBucketed(Q::int4));
  EXPECT_NE(E::aneBucketed(Q::int8), E::dynamic(Q::int8));
  struct Row {
    E estimator;
    std::optional<std::string> variant;
  };
  const Row rows[] = {{E::dynamic(Q::int6), "dyn-int6"},
                      {E::aneBucketed(Q::int8), "ane-int8"},
                      {E::defaultEstimator(), "ane-int4"},
                      {E::fp16Dynamic(), std::nullopt}};
  for (const Row& row : rows) {
    // The word "nil" only labels the trace; the comparison below uses the optional itself.
    SCOPED_TRACE(row.variant.value_or("nil"));
    EXPECT_EQ(row.estimator.downloadVariant(), row.variant);
  }
}

}  // namespace
}  // namespace aurelo
