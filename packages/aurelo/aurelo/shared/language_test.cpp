/*
 * Holds the language table to a second listing of languages, codes and scripts, then checks that
 * near misses of a code are refused. The first test goes through both directions of the mapping,
 * so a row out of step with the enumeration shows up as a wrong code or script.
 */
#include "aurelo/shared/language.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(Language, CodesAndScriptsInOrder) {
  const struct {
    Language language;
    std::string_view code;
    Script script;
  } rows[] = {
      {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
      {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
      {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
      {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
      {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
      {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
      {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
      {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
      {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
      {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
      {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
      {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
      {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
      {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
  };
  // Fatal on purpose: the loop indexes kAllLanguages by the number of rows, so a length mismatch
  // must stop the test first.
  ASSERT_EQ(std::size(rows), kAllLanguages.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].code);
    EXPECT_EQ(kAllLanguages[i], rows[i].language);
    EXPECT_EQ(rawValue(rows[i].language), rows[i].code);
    EXPECT_EQ(script(rows[i].language), rows[i].script);
    // Closes the round trip: the code from the row must lead back to the language it came from.
    EXPECT_EQ(languageFromRawValue(rows[i].code), rows[i].language);
  }
  // A set drops duplicates, so a size of 28 means that no language is listed twice.
  const std::unordered_set<Language> distinct(kAllLanguages.begin(), kAllLanguages.end());
  EXPECT_EQ(distinct.size(), 28u);
}

TEST(Language, OnlyExactCodes) {
  // Covers upper case, a region suffix, empty text, a longer code, an unknown code and a trailing
  // space: nothing is folded, trimmed or matched by prefix.
  for (std::string_view code : {"EN", "en-US", "", "eng", "zz", "en "}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(languageFromRawValue(code), std::nullopt);
  }
}

}  // namespace
}  // namespace aurelo
