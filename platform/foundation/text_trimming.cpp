/*
 * Strips characters from both ends of UTF-8 text by decoding inward from each side until one falls
 * outside the chosen set. Both public trimmers share this scan and differ only in the predicate
 * they pass.
 */
#include "foundation/text_trimming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace foundation {
namespace {

bool isWhitespace(char32_t c) {
  // Tab is named separately because Unicode classes it as a control character, not a space
  // separator.
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

template <class Predicate>
std::string trimming(std::string_view text, Predicate strip) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // ICU yields a negative value for malformed bytes. The scan stops there, so such bytes stay in
    // the result unchanged.
    if (c < 0 || !strip(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin keeps the range valid for all-blank text: three spaces give begin 3, end 3
  // and an empty result.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !strip(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trimmingWhitespace(std::string_view utf8) { return trimming(utf8, isWhitespace); }

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
  return trimming(utf8, isWhitespaceOrNewline);
}

}  // namespace foundation
