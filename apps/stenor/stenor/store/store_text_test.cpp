/*
 * Checks the store's text helpers against literal inputs and outputs, with the invisible
 * characters and combining marks under test written as UTF-8 byte escapes. The table loops run
 * under SCOPED_TRACE, so a failure prints the input it came from.
 */
#include "stenor/store/store_text.h"

#include <gtest/gtest.h>

namespace stenor::store_text {
namespace {

TEST(StoreText, TrimsWhitespaceAndLineBreaksOnly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\f x \xC2\x85", "x"},
      {"\xE2\x80\xA8\xC2\xA0word\xE3\x80\x80", "word"},  // line separator, no-break space, ideographic space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},          // zero-width space is no whitespace
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(trimmed(input), expected);
  }
}

TEST(StoreText, PrefixCountsUserPerceivedCharacters) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  EXPECT_EQ(characterPrefix(family + "ab", 1), family);
  // "e" and its combining accent count as one character, so 2 keeps four bytes: e, the two of the
  // accent, and c. The literal is split because the escape \x81 would otherwise take in the hex
  // digit c.
  EXPECT_EQ(characterPrefix("e\xCC\x81" "cole", 2), "e\xCC\x81" "c");
  EXPECT_EQ(characterPrefix("short", 80), "short");
  EXPECT_EQ(characterPrefix("", 80), "");
}

TEST(StoreText, AudioFormatAndLimits) {
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"/a/b.WAV", "wav"}, {"/a/b.tar.M4A", "m4a"}, {"/a/noext", "unknown"}, {"/a.dir/noext", "unknown"}, {"", "unknown"}};
  for (const auto& [path, format] : formats) {
    SCOPED_TRACE(path);
    EXPECT_EQ(audioFormat(path), format);
  }
  EXPECT_EQ(clampedListLimit(0), 1);
  EXPECT_EQ(clampedListLimit(501), 500);
  EXPECT_EQ(decimalText(0.1), "0.1");
  EXPECT_EQ(decimalText(0.9), "0.9");
}

}  // namespace
}  // namespace stenor::store_text
