/*
 * Each conversion decodes UTF-8 into ICU's UTF-16 strings, works there and encodes the result
 * again; an ICU failure leads to a plainer result, not an error.
 */
#include "aurelo/asr/vocabulary/vocabulary_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "foundation/text_units.h"

namespace aurelo::vocabulary_text {

namespace {

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> characters(std::string_view utf8) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<std::string> result;
  if (U_FAILURE(status)) {
    // Without ICU's data every code unit stands alone; never expected.
    for (int32_t i = 0; i < unicode.length(); ++i) result.push_back(toUTF8(icu::UnicodeString(unicode.charAt(i))));
    return result;
  }
  breaks->setText(unicode);
  // Boundaries are UTF-16 offsets, so slices come from `unicode`, never from the bytes of `utf8`.
  // "e" followed by a combining accent comes out as one entry.
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    result.push_back(toUTF8(icu::UnicodeString(unicode, start, end - start)));
  }
  return result;
}

bool isPlainAscii(std::string_view utf8) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass the test for ASCII
  // without the cast.
  return std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

int characterCount(std::string_view utf8) {
  return isPlainAscii(utf8) ? static_cast<int>(utf8.size()) : static_cast<int>(foundation::graphemeCount(utf8));
}

std::string nfkc(std::string_view utf8) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  // On failure the text comes back uncomposed, so callers still have something to compare.
  if (U_FAILURE(status)) return toUTF8(unicode);
  const icu::UnicodeString folded = normalizer->normalize(unicode, status);
  return toUTF8(U_SUCCESS(status) ? folded : unicode);
}

}  // namespace aurelo::vocabulary_text
