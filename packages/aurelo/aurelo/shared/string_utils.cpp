/*
 * Measures edit distance between texts by user-perceived character, and does byte-wise ASCII case
 * mapping, trimming and integer parsing. For the distance, both inputs become lists of composed
 * grapheme clusters, which go to the list template in the header, so the table counts characters
 * and not bytes. The other functions work on raw bytes and need no ICU. The narrow integer parser
 * calls the wide one and then checks the range.
 */
#include "aurelo/shared/string_utils.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <charconv>
#include <limits>
#include <memory>

namespace aurelo {
namespace {

// The grapheme clusters of `text`, each in canonical composed form so that
// equal means canonically equivalent. ICU reads ill-formed UTF-8 as U+FFFD.
std::vector<icu::UnicodeString> characters(std::string_view text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // ICU calls do nothing once the status holds a failure, so the single check below covers both
  // factories and must come before either result is used.
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<icu::UnicodeString> result;
  if (U_FAILURE(status)) {
    // Without ICU's data every code unit stands alone; never expected.
    for (int32_t i = 0; i < unicode.length(); ++i) result.emplace_back(unicode.charAt(i));
    return result;
  }
  breaks->setText(unicode);
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    // Boundaries are UTF-16 offsets, and the constructor takes a start and a length, hence the
    // subtraction.
    const icu::UnicodeString cluster(unicode, start, end - start);
    UErrorCode normalizeStatus = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(cluster, normalizeStatus);
    result.push_back(U_SUCCESS(normalizeStatus) ? composed : cluster);
  }
  return result;
}

}  // namespace

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(characters(a), characters(b));
}

std::string StringUtils::asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string StringUtils::asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view StringUtils::trimmed(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The result points into the caller's buffer. For two spaces, "etag" in quotes and a tab, first
  // is 2 and last is 7, giving 6 bytes.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<int64_t> StringUtils::decimalInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Checking each byte here stops "+-3", whose remainder "-3" std::from_chars would accept.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign attached so that the smallest value still fits.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const char* end = signedDigits.data() + signedDigits.size();
  const auto [at, error] = std::from_chars(signedDigits.data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<int> StringUtils::decimalInt(std::string_view text) {
  const std::optional<int64_t> value = decimalInteger(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace aurelo
