#pragma once
// StringUtils: the edit distance the custom-vocabulary matcher uses, and
// the byte-wise ASCII case mapping and trimming of names, header values and
// file contents that are ASCII by format. Pure functions; safe on any thread.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

struct StringUtils {
  StringUtils() = delete;

  // A to Z mapped to a to z (or back); every other byte as it is.
  static std::string asciiLowercased(std::string_view text);
  static std::string asciiUppercased(std::string_view text);

  // A decimal integer as a model file's keys hold one: an optional sign, then
  // at least one ASCII digit, nothing else ("+7" and "-3"; not "+-3", "7 ",
  // "" or "-"); absent when it does not fit.
  static std::optional<int64_t> decimalInteger(std::string_view text);
  static std::optional<int> decimalInt(std::string_view text);

  // `text` without the leading and trailing bytes found in `blanks`.
  static std::string_view trimmed(std::string_view text, std::string_view blanks);

  // Levenshtein distance over user-perceived characters (grapheme clusters),
  // two characters being equal when canonically equivalent: "e" + U+0301
  // equals "é". Insert, delete and substitute cost 1 each. Bytes that are not
  // valid UTF-8 read as U+FFFD.
  static int levenshteinDistance(std::string_view a, std::string_view b);

  // The same over two lists of comparable elements.
  template <typename T>
  static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.empty()) return static_cast<int>(b.size());
    if (b.empty()) return static_cast<int>(a.size());
    // Two rows of the (|a|+1) x (|b|+1) table: row i needs only row i-1.
    std::vector<int> previous(b.size() + 1);
    std::vector<int> current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (size_t i = 1; i <= a.size(); ++i) {
      current[0] = static_cast<int>(i);
      for (size_t j = 1; j <= b.size(); ++j) {
        const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      }
      std::swap(previous, current);
    }
    return previous[b.size()];
  }
};

}  // namespace aurelo
