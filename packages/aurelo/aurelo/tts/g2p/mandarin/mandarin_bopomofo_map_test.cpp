/*
 * Pins the exact output of encode for each kind of spelling rule, then the sizes of the tables it
 * reads. Rows that expect nullopt matter as much as the others, because the custom lexicon rejects
 * a pinyin token on that result.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_bopomofo_map.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(MandarinBopomofoMapTest, EncodeSyllables) {
  const struct {
    const char* syllable;
    int tone;
    bool erhua;
    std::optional<std::string> expected;
  } rows[] = {
      {"zhi", 4, false, "ㄓ十4"},
      {"si", 1, false, "ㄙㄭ1"},
      {"ri", 4, false, "ㄖ十4"},
      {"yi", 2, false, "ㄧ2"},
      {"ju", 4, false, "ㄐㄩ4"},
      {"xue", 2, false, "ㄒ月2"},
      {"quan", 2, false, "ㄑ元2"},
      {"gui", 4, false, "ㄍ为4"},
      {"lun", 2, false, "ㄌ文2"},
      {"liu", 2, false, "ㄌ又2"},
      {"er", 2, false, "ㄦ2"},
      {"hua", 1, true, "ㄏ穵ㄦ1"},
      {"m", 2, false, "ㄇ2"},
      {"zhong", 0, false, "ㄓ中"},
      {"yuan", 2, false, "元2"},
      {"wo", 3, false, "我3"},
      {"ma", 5, false, "ㄇㄚ5"},
      {"", 1, false, std::nullopt},
      {"ng", 2, false, std::nullopt},
      {"yo", 1, false, std::nullopt},
      {"Zhong", 1, false, std::nullopt},
  };
  // The trace names the syllable of a failing row, and EXPECT_EQ lets the remaining rows run.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.syllable);
    EXPECT_EQ(MandarinBopomofoMap::encode(row.syllable, row.tone, row.erhua), row.expected);
  }
}

// A repeated key in a set or map initialiser is dropped silently, so the sizes catch a duplicate
// or a lost entry. The fullwidth comma must stay out: MandarinG2P turns it into "," before it
// looks at punctuation.
TEST(MandarinBopomofoMapTest, TablesHaveTheirFullSize) {
  EXPECT_EQ(MandarinBopomofoMap::initials().size(), 21u);
  EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
  EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
  EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
  EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().contains("…"));
  EXPECT_FALSE(MandarinBopomofoMap::allowedPunctuation().contains("，"));
}

}  // namespace
}  // namespace aurelo
