/*
 * Checks the colour text format in both directions, the JSON errors and the luminance formula.
 * Tables hold the accepted, refused and clamped cases, and a loop over the byte values shows that
 * printing and parsing undo each other exactly.
 */
#include "stenor/bar/hud_color.h"

#include <cmath>

#include <gtest/gtest.h>

namespace stenor {
namespace {

// The refused rows pin the edges: four digits are no short form, a sign is no digit, and a line
// break isn't trimmed.
TEST(HUDColor, ParsesColourTexts) {
  const HUDColor aabbcc{0xAA / 255.0, 0xBB / 255.0, 0xCC / 255.0, 1};
  const struct {
    const char* text;
    std::optional<HUDColor> expected;
  } rows[] = {
      {"#abc", aabbcc},
      {"#AABBCC", aabbcc},
      {" #aabbcc ", aabbcc},
      {"\t#aabbcc\t", aabbcc},
      {"#aabbcc80", HUDColor{0xAA / 255.0, 0xBB / 255.0, 0xCC / 255.0, 128 / 255.0}},
      {"#000000", HUDColor{0, 0, 0, 1}},
      {"aabbcc", std::nullopt},
      {"#abcd", std::nullopt},
      {"#aabbc", std::nullopt},
      {"#aabbccd", std::nullopt},
      {"#aabbccdd0", std::nullopt},
      {"#gg0000", std::nullopt},
      {"#+abcde", std::nullopt},
      {"#aabbcc\n", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(HUDColor::fromHexString(row.text), row.expected);
  }
}

TEST(HUDColor, PrintsColourTexts) {
  const struct {
    HUDColor color;
    const char* expected;
  } rows[] = {
      {{1, 1, 1, 1}, "#FFFFFF"},
      {{1, 1, 1, 0.999}, "#FFFFFFFF"},
      {{1.2, 0, 0, 1}, "#FF0000"},
      {{-0.1, 0, 0, 1}, "#000000"},
      {{0.5, 0, 0, 1}, "#800000"},  // 127.5 rounds away from zero
      {{0, 0, 0, 0}, "#00000000"},
      {{0, 0, 0, 1.5}, "#000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.color.hexString(), row.expected);
  }
}

TEST(HUDColor, TextRoundTripsForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // The channels run differently, so swapping two of them would be noticed.
    const HUDColor c{b / 255.0, (255 - b) / 255.0, (b * 7 % 256) / 255.0, b / 255.0};
    const auto back = HUDColor::fromHexString(c.hexString());
    // ASSERT stops here, as the next line dereferences the result.
    ASSERT_TRUE(back) << b;
    EXPECT_EQ(*back, c) << b;
  }
}

TEST(HUDColor, DecodingABadTextNamesIt) {
  try {
    // A string that is no colour. It is caught as the base type, so the message also shows that
    // the override is reached.
    HUDColor::fromJSON(foundation::JSONValue("#12"), "surface");
    FAIL() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.description(), "#12 is not a #RRGGBB or #RRGGBBAA color");
  }
  EXPECT_THROW(HUDColor::fromJSON(foundation::JSONValue(12), "surface"), DecodingError);
  EXPECT_EQ(HUDColor::fromJSON(HUDColor{1, 0, 0, 1}.toJSON(), "x"), (HUDColor{1, 0, 0, 1}));
}

TEST(HUDColor, Luminance) {
  // Alpha 0 must not darken the result.
  EXPECT_DOUBLE_EQ((HUDColor{1, 1, 1, 0}).luminance(), 1.0);
  EXPECT_DOUBLE_EQ((HUDColor{0, 0, 0, 1}).luminance(), 0.0);
  // 0.03 lies below the curve's switch at 0.03928, and 0.5 in the next check lies above it.
  EXPECT_NEAR((HUDColor{0.03, 0, 0, 1}).luminance(), 0.2126 * 0.03 / 12.92, 1e-15);
  EXPECT_NEAR((HUDColor{0, 0.5, 0, 1}).luminance(), 0.7152 * std::pow(0.555 / 1.055, 2.4), 1e-15);
}

}  // namespace
}  // namespace stenor
