#pragma once
// EnglishTextNormalizer: rewrites the digit forms an English phonemiser
// cannot pronounce (12-hour clock times, decimals, ordinals such as 21st,
// digit strings with leading zeros, plain cardinals) into words, before the
// text is split into words for the lexicon. Digits inside words, codes,
// versions and grouped numbers are left alone. Pure; the compiled patterns
// are made once and shared by every thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unicode/regex.h>

namespace aurelo {

struct EnglishTextNormalizer {
  // The five rewrites, in order: meridiem times, decimals, ordinals,
  // leading-zero digit strings, cardinals.
  static std::string normalize(const std::string& text);

  // The capture texts of one match (index 0 the whole match, then each
  // group; empty for a group that took no part) to a replacement, or none to
  // leave the match as it is.
  using Transform = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
  // Every match of `regex` in `text` replaced by what `transform` makes of it.
  static std::string apply(const icu::RegexPattern& regex, const std::string& text, const Transform& transform);

  // Whether any character has a Unicode numeric type (digits, vulgar
  // fractions, superscripts and the like).
  static bool containsDigit(const std::string& text);
};

}  // namespace aurelo
