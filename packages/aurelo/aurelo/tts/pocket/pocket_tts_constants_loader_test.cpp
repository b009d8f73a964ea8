/*
 * Checks how PocketTtsConstantsLoader reads packs and voice files that are built byte by byte in a
 * temporary home, and which LoadError it throws for broken ones. Free helpers make raw float
 * blocks, a tiny tokenizer model and safetensors files; the fixture writes them under
 * english/constants_bin and catches the error. The failure tests start from a valid pack or voice,
 * or from a minimal header, spoil one thing per table row, and compare the error's kind, text and
 * the expected and actual numbers.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/sentence_piece_model_test_util.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Kind = LoadError::Kind;

// Consecutive values, so one element tells whether the whole block was read at the right place:
// floatBytes(32) ends in 31. They stay well below 2^24, where float holds integers exactly, so the
// tests can compare with EXPECT_EQ.
std::string floatBytes(std::size_t count, float start = 0) {
  std::string bytes(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    float value = start + static_cast<float>(i);
    std::memcpy(bytes.data() + i * 4, &value, 4);
  }
  return bytes;
}

// Two pieces, the word-start marker and "a", take ids 0 and 1 in this order; encoding "a" must
// therefore give {0, 1}, the marker coming first.
std::string modelText() {
  auto bytes = testing::modelBytes({{"\u2581", -1}, {"a", -1}});
  return std::string(bytes.begin(), bytes.end());
}

// A little-endian safetensors file: header JSON, then the data.
std::string safetensors(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  // The length counts the header alone, so it has to be taken after the last edit to the header.
  // For "{}" it is 2 and the file has 10 bytes.
  std::uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  return out + header + data;
}

// Kept in two parts so that a test can edit the header text before safetensors() computes its
// length; the offsets in the header count from the start of data, so such edits don't shift them.
struct Voice {
  std::string header;
  std::string data;
};

// Layers with T = 1: a cache of 2048 floats and one I64 offset each.
Voice voiceWithLayers(const std::vector<int>& cacheLayers, const std::vector<int>& offsetLayers,
                      const std::string& dtype = "F32") {
  Voice voice;
  // Starts with the metadata entry, which describes no tensor and must be skipped; it also lets
  // each later entry begin with a comma.
  std::string entries = "\"__metadata__\":{\"format\":\"pt\"}";
  for (int layer : cacheLayers) {
    std::size_t begin = voice.data.size();
    // 2048 is 2*1*1*16*64, the shape written below. Values start at layer * 10000, so layer 1 runs
    // from 10000 to 12047 and can't be mistaken for layer 0. The dtype argument changes just the
    // label; the bytes remain 32-bit floats.
    voice.data += floatBytes(2048, static_cast<float>(layer * 10000));
    entries += ",\"transformer.layers." + std::to_string(layer) + ".self_attn/cache\":{\"dtype\":\"" + dtype +
               "\",\"shape\":[2,1,1,16,64],\"data_offsets\":[" + std::to_string(begin) + "," +
               std::to_string(voice.data.size()) + "]}";
  }
  // Offsets follow after all the caches. With layers {0, 1} the caches fill bytes 0 to 16384 and
  // the offsets 16384 to 16400, holding 100 and 101.
  for (int layer : offsetLayers) {
    std::size_t begin = voice.data.size();
    std::int64_t value = 100 + layer;
    voice.data.append(reinterpret_cast<const char*>(&value), 8);
    entries += ",\"transformer.layers." + std::to_string(layer) + ".self_attn/offset\":{\"dtype\":\"I64\"," +
               "\"shape\":[1],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(begin + 8) + "]}";
  }
  voice.header = "{" + entries + "}";
  return voice;
}

// The helpers are public because the rows of PackFailures call them through a reference to this
// base class, which protected access would not allow from a derived test.
class PocketTtsConstantsLoaderTest : public ::testing::Test {
 public:
  fs::path root() const { return home_.root() / "english"; }
  fs::path file(const std::string& name) const { return root() / "constants_bin" / name; }
  void write(const std::string& name, const std::string& bytes) const { support::writeText(file(name), bytes); }

  // Writes the three required files only; bos_before_voice.bin is optional and stays absent unless
  // a test adds it. The table has two rows of 1024.
  void writePack() const {
    write("bos_emb.bin", floatBytes(32));
    write("text_embed_table.bin", floatBytes(2048));
    write("tokenizer.model", modelText());
  }

  // Catches LoadError alone: another exception type leaves the helper and fails the test by
  // itself.
  static LoadError failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const LoadError& error) {
      return error;
    }
    // ADD_FAILURE doesn't stop the test, so a placeholder error is returned and the caller's
    // comparisons can still run.
    ADD_FAILURE() << "no LoadError";
    return LoadError::malformed("");
  }

  LoadError loadFailure() const {
    return failure([&] { PocketTtsConstantsLoader::load(root()); });
  }
  // Writes under the same name for each call, so the content of the previous row is replaced. The
  // messages expected below begin with this file name.
  LoadError voiceFailure(const std::string& text) const {
    write("alba.safetensors", text);
    return failure([&] { PocketTtsConstantsLoader::loadVoice("alba", root()); });
  }

  support::TempHome home_;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsAPack) {
  writePack();
  write("bos_emb.bin", floatBytes(32) + "xy");  // trailing bytes are ignored
  auto bundle = PocketTtsConstantsLoader::load(root());
  EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.bosEmbedding[31], 31.0f);
  EXPECT_EQ(bundle.textEmbedTable.size(), 2048u);
  EXPECT_EQ(bundle.textEmbedTable[2047], 2047.0f);
  EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<int>{0, 1}));
  EXPECT_FALSE(bundle.bosBeforeVoice.has_value());

  // The second load covers the optional vector, whose start value 5 sets it apart from the other
  // blocks, and the smallest valid table, a single row of 1024.
  write("bos_before_voice.bin", floatBytes(1024, 5));
  write("text_embed_table.bin", floatBytes(1024));
  bundle = PocketTtsConstantsLoader::load(root());
  ASSERT_TRUE(bundle.bosBeforeVoice.has_value());
  EXPECT_EQ(bundle.bosBeforeVoice->front(), 5.0f);
  EXPECT_EQ(bundle.textEmbedTable.size(), 1024u);
}

TEST_F(PocketTtsConstantsLoaderTest, PackFailures) {
  // For invalidSize rows, expected and actual count floats, not bytes: a 31-float file gives 32
  // and 31. Other kinds carry 0 in both.
  struct Row {
    const char* name;
    std::function<void(const PocketTtsConstantsLoaderTest&)> change;
    Kind kind;
    std::string text;
    std::int64_t expected;
    std::int64_t actual;
  };
  // The table size must be a multiple of 1024 and not zero: 1500 floats and an empty file both
  // report 1024 as expected. The tokenizer row carries the parser's own error text rather than a
  // label.
  const std::vector<Row> rows = {
      {"bos short", [](auto& t) { t.write("bos_emb.bin", floatBytes(31)); }, Kind::invalidSize, "bos_emb", 32, 31},
      {"bos missing", [](auto& t) { fs::remove(t.file("bos_emb.bin")); }, Kind::fileNotFound, "bos_emb", 0, 0},
      {"table empty", [](auto& t) { t.write("text_embed_table.bin", ""); }, Kind::invalidSize, "text_embed_table",
       1024, 0},
      {"table ragged", [](auto& t) { t.write("text_embed_table.bin", floatBytes(1500)); }, Kind::invalidSize,
       "text_embed_table", 1024, 1500},
      {"tokenizer missing", [](auto& t) { fs::remove(t.file("tokenizer.model")); }, Kind::fileNotFound,
       "tokenizer.model", 0, 0},
      {"tokenizer broken", [](auto& t) { t.write("tokenizer.model", std::string(1, '\x0b')); },
       Kind::tokenizerLoadFailed,
       "The operation couldn\u2019t be completed. (Aurelo.SentencePieceProto.ParseError error 0.)", 0, 0},
      {"bos before voice short", [](auto& t) { t.write("bos_before_voice.bin", floatBytes(1023)); },
       Kind::invalidSize, "bos_before_voice", 1024, 1023},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // writePack replaces just the required files, so without this a bos_before_voice.bin from one
    // row would reach the rows after it.
    fs::remove_all(root());
    writePack();
    row.change(*this);
    LoadError error = loadFailure();
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.text(), row.text);
    EXPECT_EQ(error.expected(), row.expected);
    EXPECT_EQ(error.actual(), row.actual);
  }
}

TEST_F(PocketTtsConstantsLoaderTest, LoadsAVoice) {
  Voice voice = voiceWithLayers({0, 1}, {0, 1});
  // Inserted before the closing brace: a tensor of another name and type, a cache whose layer
  // index is no number, and an entry that is no object. None of them may disturb the two real
  // layers.
  voice.header.insert(voice.header.size() - 1, ",\"other\":{\"dtype\":\"F16\",\"shape\":[],\"data_offsets\":[0,0]},"
                                               "\"transformer.layers.x.self_attn/cache\":{\"dtype\":\"F32\",\"shape\":[],"
                                               "\"data_offsets\":[0,0]},\"note\":3");
  write("alba.safetensors", safetensors(voice.header, voice.data));
  // Dots and slashes around the letters are dropped.
  auto loaded = PocketTtsConstantsLoader::loadVoice("../al.ba/", root());
  // A shipped voice comes as a cache snapshot, so the audio prompt stays empty with length 0.
  EXPECT_TRUE(loaded.audioPrompt.empty());
  EXPECT_EQ(loaded.promptLength, 0);
  ASSERT_TRUE(loaded.cacheSnapshot.has_value());
  EXPECT_EQ(loaded.cacheSnapshot->cacheSeqLen, 1);
  ASSERT_EQ(loaded.cacheSnapshot->layers.size(), 2u);
  const auto& layer1 = loaded.cacheSnapshot->layers[1];
  ASSERT_EQ(layer1.cache.size(), 2048u);
  // First and last element together show that layer 1 was cut from its own byte range and not from
  // that of layer 0.
  EXPECT_EQ(layer1.cache[0], 10000.0f);
  EXPECT_EQ(layer1.cache[2047], 12047.0f);
  EXPECT_EQ(layer1.offset, 101);
  EXPECT_EQ(loaded.cacheSnapshot->layers[0].offset, 100);
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceNameFailures) {
  // Nothing is left of this name once dots and slashes are dropped, so it fails as invalid and the
  // text quotes the name as given.
  LoadError punctuation = failure([&] { PocketTtsConstantsLoader::loadVoice("../..", root()); });
  EXPECT_EQ(punctuation.kind(), Kind::fileNotFound);
  EXPECT_EQ(punctuation.text(), "invalid voice name: ../..");
  // A well-formed name without a file reports the file name that was looked for.
  LoadError missing = failure([&] { PocketTtsConstantsLoader::loadVoice("marius", root()); });
  EXPECT_EQ(missing.kind(), Kind::fileNotFound);
  EXPECT_EQ(missing.text(), "marius.safetensors");
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceFileFailures) {
  const std::string p = "alba.safetensors: ";
  // A header with one tensor whose dtype and shape are valid, so that the data_offsets passed in
  // are what fails.
  auto entry = [](const std::string& extra) { return "{\"t\":{\"dtype\":\"F32\",\"shape\":[1]," + extra + "}}"; };
  // Caches and offsets agree here, so the missing layer 2 is the sole fault; the error gives 2 as
  // expected and 3 as found.
  Voice gap = voiceWithLayers({0, 1, 3}, {0, 1, 3});
  Voice differ = voiceWithLayers({0, 1, 2}, {0, 1});
  Voice half = voiceWithLayers({0}, {0}, "F16");
  Voice shape = voiceWithLayers({0}, {0});
  // The byte span still fits 16 in the fourth dimension, yet the error must name the shape.
  shape.header.replace(shape.header.find("[2,1,1,16,64]"), 13, "[2,1,1,8,64]");
  Voice mismatch = voiceWithLayers({0, 1}, {0, 1});
  // Caches are written in ascending order, so rfind hits layer 1. Its third dimension becomes 2
  // while layer 0 keeps 1, a shape that is wrong only by comparison.
  mismatch.header.replace(mismatch.header.rfind("[2,1,1,16,64]"), 13, "[2,1,2,16,64]");
  Voice offsetShape = voiceWithLayers({0}, {0});
  // Cache shapes begin with 2, so the first match for this text is the offset entry.
  offsetShape.header.replace(offsetShape.header.find("\"shape\":[1]"), 11, "\"shape\":[1,1]");
  // Eight 0xff bytes read as 2^64 - 1, which no signed 64-bit size can hold; the reported actual
  // value is then the file size, 8.
  std::string hugeLength(8, '\xff');

  struct Row {
    const char* name;
    std::string file;
    Kind kind;
    std::string text;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
  };
  // Rows go from the outside in: length prefix, header JSON, single entries, then agreement
  // between layers. In "header overflow" a 10-byte file is cut to 9, so the error reports 9 bytes
  // available against a header length of 2.
  const std::vector<Row> rows = {
      {"too small", "abc", Kind::invalidSize, p + "too small", 8, 3},
      {"huge header", hugeLength, Kind::invalidSize, p + "header length 18446744073709551615 exceeds Int.max",
       INT64_MAX, 8},
      {"header overflow", safetensors("{}", "").substr(0, 9), Kind::invalidSize, p + "header overflow", 9, 2},
      {"not json", safetensors("{x", ""), Kind::malformed, "", 0, 0},
      {"not object", safetensors("[1]", ""), Kind::malformed, p + "header is not a JSON object"},
      {"metadata only", safetensors("{\"__metadata__\":{}}", ""), Kind::invalidSize,
       p + "no transformer.layers.*.self_attn/cache entries", 1, 0},
      {"two offsets wanted", safetensors("{\"t\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0]}}", ""),
       Kind::malformed, p + "malformed entry 't'"},
      {"bad shape", safetensors("{\"t\":{\"dtype\":\"F32\",\"shape\":[\"1\"],\"data_offsets\":[0,0]}}", ""),
       Kind::malformed, p + "bad shape for 't'"},
      {"bad offsets", safetensors(entry("\"data_offsets\":[0,null]"), ""), Kind::malformed,
       p + "bad offsets for 't'"},
      {"negative begin", safetensors(entry("\"data_offsets\":[-2,0]"), ""), Kind::malformed,
       p + "bad offsets for 't'"},
      {"negative span", safetensors(entry("\"data_offsets\":[10,4]"), std::string(16, '\0')), Kind::invalidSize,
       p + "negative span for 't'", 10, 4},
      {"past the file", safetensors(entry("\"data_offsets\":[0,17]"), std::string(16, '\0')), Kind::invalidSize,
       p + "tensor 't' overflows file", 0, 0},
      {"gap", safetensors(gap.header, gap.data), Kind::invalidSize, p + "layer indices not contiguous (gap at 2)", 2,
       3},
      {"differ", safetensors(differ.header, differ.data), Kind::malformed,
       p + "cache/offset layer indices differ (caches: [0, 1, 2], offsets: [0, 1])"},
      {"shape", safetensors(shape.header, shape.data), Kind::malformed, p + "unexpected cache shape [2, 1, 1, 8, 64]"},
      {"mismatch", safetensors(mismatch.header, mismatch.data), Kind::malformed,
       p + "cache shape mismatch at layer 1 ([2, 1, 2, 16, 64] vs [2, 1, 1, 16, 64])"},
      {"half cache", safetensors(half.header, half.data), Kind::malformed, p + "layer 0 cache dtype F16 (want F32)"},
      {"offset shape", safetensors(offsetShape.header, offsetShape.data), Kind::malformed,
       p + "layer 0 offset shape/dtype unexpected ([1, 1], I64)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoadError error = voiceFailure(row.file);
    EXPECT_EQ(error.kind(), row.kind);
    // The rest of this text comes from the JSON parser, so only the prefix is compared.
    if (std::string(row.name) == "not json") {
      EXPECT_EQ(error.text().rfind(p + "header JSON parse failed: ", 0), 0u) << error.text();
    } else if (std::string(row.name) == "past the file") {
      // The numbers depend on the header's length, so they are worked out here: the tensor claims
      // 17 bytes where 16 follow the header, and its end lies one byte past the file.
      std::int64_t size = static_cast<std::int64_t>(row.file.size());
      EXPECT_EQ(error.text(), row.text);
      EXPECT_EQ(error.expected(), size);
      EXPECT_EQ(error.actual(), size + 1);
    } else {
      EXPECT_EQ(error.text(), row.text);
      EXPECT_EQ(error.expected(), row.expected);
      EXPECT_EQ(error.actual(), row.actual);
    }
  }
}

}  // namespace
}  // namespace aurelo
