/*
 * Checks the vocabulary and the voice pack through real files written to a temporary home, plus
 * encode() on maps built in memory. Failure cases mostly run a call through kokoroError, which
 * hands back the thrown error so its text, kind or count can be compared. Several expected
 * messages are spelled out in full, so rewording those errors breaks the tests.
 */
#include "aurelo/tts/kokoro/kokoro_ane_vocab.h"

#include <gtest/gtest.h>

#include <cstring>

#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_test_util.h"
#include "aurelo/tts/kokoro/kokoro_ane_voice_pack.h"
#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::kokoroError;

namespace fs = std::filesystem;

// write() puts a file under the temporary root and returns its path, so a test can nest it in the
// load() call it feeds.
class KokoroVocabTest : public support::TempHomeTest {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = tempHome.root() / name;
    support::writeText(path, bytes);
    return path;
  }
};

TEST_F(KokoroVocabTest, KeepsOneCharacterNamesWithExactIntegers) {
  const auto vocab = KokoroAneVocab::load(
      write("vocab.json", R"({"a": 5, "ab": 6, "b": "7", "c": 2.5, "d": 3.0, "": 1, "e": true, "ə": 83, "e\u0301": 9})"));
  const KokoroAneVocab::Map expected = {{"a", 5}, {"d", 3}, {"ə", 83}, {"é", 9}};
  EXPECT_EQ(vocab.map(), expected);
}

TEST_F(KokoroVocabTest, LoadFailures) {
  const fs::path missing = tempHome.root() / "none.json";
  EXPECT_EQ(kokoroError([&] { KokoroAneVocab::load(missing); }).description(),
            "KokoroAne vocab.json not found at " + missing.string() + ".");
  const fs::path array = write("array.json", "[1, 2]");
  EXPECT_EQ(kokoroError([&] { KokoroAneVocab::load(array); }).description(),
            "KokoroAne vocab.json at " + array.string() + " is malformed: expected top-level JSON object");
  // 2147483648 is one above the largest 32-bit signed integer.
  EXPECT_EQ(kokoroError([&] { KokoroAneVocab::load(write("big.json", R"({"a": 2147483648})")); }).kind(),
            KokoroAneError::Kind::vocabParseFailed);
  EXPECT_THROW(KokoroAneVocab::load(write("broken.json", "{\"a\": ")), foundation::JSONError);
}

TEST(KokoroAneVocab, EncodesFramedIdsDroppingUnknownCharacters) {
  const KokoroAneVocab vocab({{"a", 5}, {"b", 7}, {"é", 9}});
  EXPECT_EQ(vocab.encode("abz"), (std::vector<int32_t>{0, 5, 7, 0}));
  EXPECT_EQ(vocab.encode(""), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(vocab.encode("e\u0301a"), (std::vector<int32_t>{0, 9, 5, 0}));  // canonically equal to "é"
  EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
  for (const std::string& text : {std::string(511, 'a'), std::string(511, 'z')})
    EXPECT_EQ(kokoroError([&] { vocab.encode(text); }).count(), 511);
}

TEST_F(KokoroVocabTest, VoicePackSizeChecksAndRows) {
  std::vector<float> values(130560);
  // Each value equals its own index, so a slice's first and last values reveal which row and half
  // it came from.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  const auto pack = KokoroAneVoicePack::load(write("v.bin", bytes));
  struct Row {
    long count;
    float firstTimbre;
  };
  // Count 3 gives row 2, which starts at 2 * 256 = 512; count 0 clamps up to row 0 and 600 down to
  // row 509.
  for (const Row& r : {Row{0, 0}, Row{1, 0}, Row{3, 512}, Row{510, 509 * 256}, Row{600, 509 * 256}}) {
    SCOPED_TRACE(r.count);
    const auto style = pack.slice(r.count);
    ASSERT_EQ(style.styleTimbre.size(), 128u);
    ASSERT_EQ(style.styleS.size(), 128u);
    EXPECT_EQ(style.styleTimbre.front(), r.firstTimbre);
    EXPECT_EQ(style.styleTimbre.back(), r.firstTimbre + 127);
    EXPECT_EQ(style.styleS.front(), r.firstTimbre + 128);
    EXPECT_EQ(style.styleS.back(), r.firstTimbre + 255);
  }
  EXPECT_EQ(kokoroError([&] { KokoroAneVoicePack::load(write("long.bin", bytes + "x")); }).description(),
            "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4");
  // Dropping four bytes leaves a whole number of floats, so the size check passes and the
  // constructor's count check fails.
  EXPECT_EQ(kokoroError([&] { KokoroAneVoicePack::load(write("short.bin", bytes.substr(4))); }).description(),
            "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559");
  EXPECT_EQ(kokoroError([&] { KokoroAneVoicePack::load(tempHome.root() / "none.bin"); }).kind(),
            KokoroAneError::Kind::voicePackMissing);
}

}  // namespace
}  // namespace aurelo
