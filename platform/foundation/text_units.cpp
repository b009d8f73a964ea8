/*
 * Counts, cuts and re-cases text by converting UTF-8 to ICU's UTF-16 strings, working there and
 * converting back. The grapheme functions share one walker that reports where each user-perceived
 * character ends. Offsets inside this code are therefore UTF-16 units, not bytes of the caller's
 * string.
 */
#include "foundation/text_units.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

#include "foundation/text_trimming.h"
#include "foundation/unicode.h"

namespace foundation {
namespace {

// Malformed sequences become U+FFFD in this conversion, so the functions built on it do not have
// to check for them.
icu::UnicodeString toUnicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Calls `visit(end)` with the UTF-16 end offset of each grapheme until it returns false.
template <typename Visit>
void eachGraphemeEnd(const icu::UnicodeString& text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Without a break iterator each UTF-16 unit counts as one character, so callers still get ends
    // that rise to the full length.
    for (int32_t i = 1; i <= text.length(); ++i)
      if (!visit(i)) return;
    return;
  }
  it->setText(text);
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
    if (!visit(end)) return;
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
  std::size_t count = 0;
  // The temporary string lives until the call returns, which matters because the iterator refers
  // to it while walking.
  eachGraphemeEnd(toUnicode(utf8), [&](int32_t) {
    ++count;
    return true;
  });
  return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
  const icu::UnicodeString text = toUnicode(utf8);
  // The visitor below would stop only after the first grapheme, so a count of zero needs its own
  // answer.
  if (count == 0) return "";
  // Starts at the full length, which stands when the text has fewer than `count` graphemes.
  int32_t cut = text.length();
  std::size_t seen = 0;
  eachGraphemeEnd(text, [&](int32_t end) {
    if (++seen < count) return true;
    cut = end;
    return false;
  });
  return toUTF8(text.tempSubString(0, cut));
}

std::string graphemeSuffix(std::string_view utf8, std::size_t count) {
  const icu::UnicodeString text = toUnicode(utf8);
  if (count == 0) return "";
  std::vector<int32_t> ends;
  eachGraphemeEnd(text, [&](int32_t end) {
    ends.push_back(end);
    return true;
  });
  // Also guards the unsigned index below, which would wrap around when size equals count.
  if (ends.size() <= count) return toUTF8(text);
  // The suffix begins where the grapheme before it ends. For "abcdef" and 2, the ends are 1 to 6,
  // the index is 3 and the cut is 4, leaving "ef".
  const int32_t cut = ends[ends.size() - count - 1];
  return toUTF8(text.tempSubString(cut));
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  // Repair comes first because trimming alone would pass malformed bytes through unchanged.
  return trimmingWhitespaceAndNewlines(repairUTF8(utf8));
}

std::string lowercased(std::string_view utf8) {
  icu::UnicodeString text = toUnicode(utf8);
  // The root locale keeps "I" lowering to "i" even where the user's language is Turkish.
  text.toLower(icu::Locale::getRoot());
  return toUTF8(text);
}

std::string capitalized(std::string_view utf8) {
  const icu::UnicodeString text = toUnicode(utf8);
  icu::UnicodeString out;
  int32_t i = 0;
  while (i < text.length()) {
    int32_t end = i;
    const bool space = u_isUWhiteSpace(text.char32At(i));
    // Extends the run while characters are of the same kind as its first one. That first one
    // always matches, so every run has at least one character and the outer loop advances.
    while (end < text.length() && static_cast<bool>(u_isUWhiteSpace(text.char32At(end))) == space)
      end = text.moveIndex32(end, 1);
    icu::UnicodeString run(text, i, end - i);
    // Treats the run as a single word, so "two-part" gets one capital, not two.
    if (!space) run.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING);
    out += run;
    i = end;
  }
  return toUTF8(out);
}

std::vector<char32_t> unicodeScalars(std::string_view utf8) {
  std::vector<char32_t> out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  while (i < length) {
    UChar32 c;
    // Moves i past at least one byte even on malformed input, so the loop ends.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool isLetterMarkOrNumber(char32_t scalar) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace foundation
