/*
 * Implements the text helpers on top of ICU and the linear regex engine. Text arrives as UTF-8 and
 * is converted to UTF-16 where ICU needs it; `characters` cuts it into grapheme clusters, which
 * the character tests then judge. Both `allMatches` overloads deliver the same `RegexMatch` form
 * in UTF-16 indexes, so callers can switch engines without changing how they read groups. The
 * break iterator is the one piece of mutable state, and it is kept per thread.
 */
#include "aurelo/tts/shared/tts_text_support.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "foundation/text_units.h"

namespace aurelo::ttstext {

icu::UnicodeString toUnicode(std::string_view utf8) {
  // The length is passed explicitly, so the view needs no terminating zero; malformed bytes become
  // U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string inputExcerpt(std::string_view utf8) {
  constexpr std::size_t kCharacters = 40;
  std::string excerpt = foundation::graphemePrefix(utf8, kCharacters);
  // Sizes are compared in bytes: a prefix shorter than the input means that characters were cut
  // off.
  if (excerpt.size() < utf8.size()) excerpt += "\u2026";
  return excerpt;
}

std::string voiceFileStem(std::string_view voice) {
  std::string stem;
  for (const char32_t scalar : foundation::unicodeScalars(voice)) {
    // Each scalar is turned into its own small text so that `isLetter` and `isNumber` see it alone
    // and not as part of a cluster.
    const std::string text = toUTF8(icu::UnicodeString(static_cast<UChar32>(scalar)));
    if (text == "_" || isLetter(text) || isNumber(text)) stem += text;
  }
  return stem;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace {

// One character iterator per thread, made on first use: making one costs far
// more than walking a short text, and an iterator must not be shared.
icu::BreakIterator& characterIterator() {
  // A failure to create the iterator stops the process, so callers get a usable reference without
  // checking.
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "ICU character break iterator unavailable: %s\n", u_errorName(status));
      std::abort();
    }
    return made;
  }();
  return *iterator;
}

}  // namespace

std::vector<std::string> characters(std::string_view utf8) {
  std::vector<std::string> result;
  if (utf8.empty()) return result;
  const icu::UnicodeString text = toUnicode(utf8);
  icu::BreakIterator& it = characterIterator();
  it.setText(text);
  int32_t start = it.first();
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
    // `tempSubStringBetween` only aliases `text`; `toUTF8` makes the copy that outlives it.
    result.push_back(toUTF8(text.tempSubStringBetween(start, end)));
  }
  // The iterator keeps a reference to its text; leave it none that dies here.
  static const icu::UnicodeString nothing;
  it.setText(nothing);
  return result;
}

namespace {

// Returns a negative value only for an empty text, which the tests below reject with `c >= 0`.
// Malformed UTF-8 gives U+FFFD, which is neither number, letter nor whitespace.
UChar32 firstScalar(std::string_view character) {
  if (character.empty()) return U_SENTINEL;
  int32_t offset = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, static_cast<int32_t>(character.size()), c);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

bool isNumber(std::string_view character) {
  UChar32 c = firstScalar(character);
  // Wider than the decimal digits: "½" and Roman numeral characters also have a numeric type.
  return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(std::string_view character) {
  UChar32 c = firstScalar(character);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool isWhitespace(std::string_view character) {
  UChar32 c = firstScalar(character);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Looks at every scalar, unlike the tests above, and skips malformed bytes. The Emoji property
// also covers the ASCII digits, "#" and "*", so a plain "1" counts.
bool isEmoji(std::string_view character) {
  int32_t offset = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(character.data());
  const auto length = static_cast<int32_t>(character.size());
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
  }
  return false;
}

bool containsNumber(std::string_view utf8) {
  for (const std::string& character : characters(utf8)) {
    if (isNumber(character)) return true;
  }
  return false;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative value so that the most negative integer fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int digit = ch - '0';
    // Checks before multiplying, so the next line cannot overflow. With -922337203685477580 so
    // far, an 8 gives exactly the minimum, but for a 9 the limit is -922337203685477579 and the
    // text is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "9223372036854775808" is absent, while the same
    // digits after "-" are valid.
    if (value == kMin) return std::nullopt;
    return -value;
  }
  return value;
}

std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // "a,,b" gives "a" and "b": the empty piece has `end == start`. After the last piece `start` is
  // one past the size, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  size_t start = 0;
  while (true) {
    size_t found = text.find(from, start);
    if (found == std::string_view::npos) break;
    result.append(text.substr(start, found - start));
    result.append(to);
    // Continues behind the match in the source, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "b" gives "ba".
    start = found + from.size();
  }
  result.append(text.substr(start));
  return result;
}

std::unique_ptr<icu::RegexPattern> compilePattern(const char* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, parseError, status));
  // `status` tells why compilation failed, and its name goes into the message before the process
  // stops.
  if (U_FAILURE(status) || !compiled) {
    std::fprintf(stderr, "fixed regular expression does not compile: %s (%s)\n", pattern, u_errorName(status));
    std::abort();
  }
  return compiled;
}

std::unique_ptr<foundation::LinearRegex> compileLinearPattern(const char* pattern, bool caseInsensitive) {
  auto compiled = foundation::LinearRegex::compile(
      pattern, caseInsensitive ? foundation::LinearRegex::Options::caseInsensitive : foundation::LinearRegex::Options::none);
  if (!compiled) {
    std::fprintf(stderr, "fixed regular expression does not compile without backtracking: %s\n", pattern);
    std::abort();
  }
  return std::make_unique<foundation::LinearRegex>(std::move(*compiled));
}

icu::UnicodeString RegexMatch::group(const icu::UnicodeString& text, int group) const {
  // A group number out of range is treated like a group that took no part. Otherwise the result
  // can alias the buffer of `text`, so `text` must stay alive and unchanged while it is used.
  if (group < 0 || static_cast<size_t>(group) >= starts.size() || starts[group] < 0) return {};
  return text.tempSubStringBetween(starts[group], ends[group]);
}

std::vector<RegexMatch> allMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  std::vector<RegexMatch> result;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status) || !matcher) return result;
  const int32_t groups = matcher->groupCount();
  // An engine error ends the loop, and the matches found up to then are returned.
  while (matcher->find(status) && U_SUCCESS(status)) {
    RegexMatch match;
    // `groupCount` leaves out group 0, the whole match, hence the inclusive bound.
    for (int32_t g = 0; g <= groups; ++g) {
      match.starts.push_back(matcher->start(g, status));
      match.ends.push_back(matcher->end(g, status));
    }
    result.push_back(std::move(match));
  }
  return result;
}

std::vector<RegexMatch> allMatches(const foundation::LinearRegex& pattern, const icu::UnicodeString& text) {
  std::string utf8;
  text.toUTF8String(utf8);  // a lone surrogate becomes U+FFFD, three bytes
  // Byte offsets back to UTF-16 indexes, walking forward only: matches come
  // in text order, and a match's own offsets are sorted before the walk.
  std::int32_t unit = 0;
  size_t byte = 0;
  const auto walkTo = [&](size_t target) {
    while (byte < target && unit < text.length()) {
      const UChar32 c = text.char32At(unit);
      // Counts the bytes this scalar took in `utf8`. A character of four bytes advances `unit` by
      // two, one of two bytes by one, so in "é1" the "1" at byte 2 has index 1.
      byte += U_IS_SURROGATE(c) ? 3 : static_cast<size_t>(U8_LENGTH(c));
      unit = text.moveIndex32(unit, 1);
    }
    return unit;
  };
  std::vector<RegexMatch> result;
  std::vector<std::pair<size_t, std::int32_t>> units;
  for (const foundation::LinearRegex::Match& found : pattern.matches(utf8)) {
    units.clear();
    units.emplace_back(found.begin, 0);
    units.emplace_back(found.end, 0);
    for (const auto& group : found.groups) {
      if (!group) continue;
      units.emplace_back(group->begin, 0);
      units.emplace_back(group->end, 0);
    }
    // Groups can nest or be listed out of text order, and `walkTo` cannot go back, so all offsets
    // of the match are sorted first.
    std::sort(units.begin(), units.end());
    for (auto& [offset, index] : units) index = walkTo(offset);
    const auto unitOf = [&](size_t offset) {
      // Indexes are never negative, so searching with -1 lands on the first entry for that offset;
      // equal offsets carry equal indexes.
      return std::lower_bound(units.begin(), units.end(), std::make_pair(offset, std::int32_t(-1)))->second;
    };
    RegexMatch match;
    match.starts.push_back(unitOf(found.begin));
    match.ends.push_back(unitOf(found.end));
    for (const auto& group : found.groups) {
      // A group that took no part still gets an entry, which keeps group numbers aligned with
      // positions in the vectors.
      match.starts.push_back(group ? unitOf(group->begin) : -1);
      match.ends.push_back(group ? unitOf(group->end) : -1);
    }
    result.push_back(std::move(match));
  }
  return result;
}

}  // namespace aurelo::ttstext
