#pragma once
// Text helpers shared by the English front ends and the SSML reader: user-
// perceived characters with the character tests the front ends rely on
// (judged by the first scalar of a character, as the platform does), strict
// 64-bit integer reading, and ICU regular expressions with capture groups
// over UTF-16, the unit the platform's expressions measure in.
// Pure functions; compiled patterns are immutable and safe to share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "foundation/linear_regex.h"

namespace aurelo::ttstext {

icu::UnicodeString toUnicode(std::string_view utf8);
std::string toUTF8(const icu::UnicodeString& text);

// The user-perceived characters (extended grapheme clusters) of `utf8`.
std::vector<std::string> characters(std::string_view utf8);

// Tests of one character, by its first scalar.
bool isNumber(std::string_view character);      // has a Unicode numeric type
bool isLetter(std::string_view character);      // Alphabetic
bool isWhitespace(std::string_view character);  // White_Space
// Any scalar has the Emoji or Emoji_Presentation property.
bool isEmoji(std::string_view character);

// A voice name as the stem of its file: every scalar but letters, numbers
// and "_" dropped. Judged scalar by scalar, not by character: a character is
// judged by its first scalar, and a letter before a "/" or "." would carry
// it into the file path.
std::string voiceFileStem(std::string_view voice);

// The input a message quotes: its first 40 user-perceived characters, and
// "…" when there were more, so a long text never makes a long message.
std::string inputExcerpt(std::string_view utf8);

// True when any character of `utf8` has a Unicode numeric type.
bool containsNumber(std::string_view utf8);

// A signed 64-bit integer written as an optional "+" or "-" and ASCII digits
// only; absent for anything else, an empty text or an overflow.
std::optional<std::int64_t> parseInteger(std::string_view text);

// Splits at `separator`, dropping empty pieces.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator);

// Replaces every occurrence of `from` by `to`.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);

// A pattern compiled once by its owner; a pattern that does not compile is a
// programming error and stops the process.
std::unique_ptr<icu::RegexPattern> compilePattern(const char* pattern, uint32_t flags = 0);

// The same for a pattern that reads text from outside without bound: it runs
// in time linear in the text (see foundation/linear_regex.h for what such a
// pattern may hold).
std::unique_ptr<foundation::LinearRegex> compileLinearPattern(const char* pattern, bool caseInsensitive = false);

struct RegexMatch {
  // UTF-16 [start, end) of the whole match (group 0) and of each group;
  // -1 for a group that took no part.
  std::vector<std::int32_t> starts;
  std::vector<std::int32_t> ends;

  // The text of group `group` in `text` (empty when it took no part).
  icu::UnicodeString group(const icu::UnicodeString& text, int group) const;
};

// Every non-overlapping match of `pattern` over the whole of `text`.
std::vector<RegexMatch> allMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text);
std::vector<RegexMatch> allMatches(const foundation::LinearRegex& pattern, const icu::UnicodeString& text);

}  // namespace aurelo::ttstext
