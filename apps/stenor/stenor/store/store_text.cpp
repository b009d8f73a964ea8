/*
 * Puts text and settings into the forms the store works with: trimmed lines, comparable phrases,
 * number text, and values held to an accepted range or set. The functions keep no state, and bad
 * input gives a default instead of an error.
 */
#include "stenor/store/store_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"

namespace stenor::store_text {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string trimmed(std::string_view text) { return foundation::trimmingWhitespaceAndNewlines(text); }

std::string characterPrefix(std::string_view text, std::size_t count) { return foundation::graphemePrefix(text, count); }

// Each run of characters other than letters, marks and numbers becomes one space, with none at the
// ends: " Don't-STOP!" gives "don t stop".
std::string normalizedPhrase(std::string_view phrase) {
  icu::UnicodeString lower = fromUTF8(trimmed(phrase));
  // The root locale keeps the result the same under any system language; Turkish rules would lower
  // "I" differently.
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  icu::UnicodeString piece;
  auto flush = [&] {
    if (piece.isEmpty()) return;
    if (!out.isEmpty()) out.append(static_cast<UChar>(' '));
    out.append(piece);
    piece.remove();
  };
  for (int32_t i = 0; i < lower.length();) {
    // Steps by whole code points, since some characters take two UTF-16 units.
    const UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (foundation::isLetterMarkOrNumber(static_cast<char32_t>(c))) piece.append(c);
    else flush();
  }
  // The last word has no separator after it to flush it.
  flush();
  return toUTF8(out);
}

std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // After the last line start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimmed(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string decimalText(double value) {
  char buffer[64];
  // Writes the shortest text that reads back as the same double, whatever the locale: 0.1 gives
  // "0.1".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string audioFormat(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // Covers a path with no extension and one that ends in a bare dot. "Talk.M4A" goes on to give
  // "m4a".
  if (extension.size() <= 1) return "unknown";
  extension.erase(0, 1);
  return foundation::lowercased(extension);
}

// Zero and negative limits become 1, and 9999 becomes 500.
std::int64_t clampedListLimit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, 500); }

std::string productLane(const std::string& mode) {
  // The match is exact, so "meet" and "Talk" both become "talk".
  return mode == "talk" || mode == "refine" || mode == "notes" ? mode : "talk";
}

}  // namespace stenor::store_text
