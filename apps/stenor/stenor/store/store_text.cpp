#include "stenor/store/store_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>

namespace stenor::store_text {
namespace {

bool isWhitespaceOrLineBreak(UChar32 c) {
  if (c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85) return true;
  const auto category = u_charType(c);
  return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

bool isAlphanumeric(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrLineBreak(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isWhitespaceOrLineBreak(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string characterPrefix(std::string_view text, std::size_t count) {
  const icu::UnicodeString unicode = fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return toUTF8(unicode.tempSubString(0, static_cast<int32_t>(count)));
  breaks->setText(unicode);
  int32_t end = breaks->first();
  for (std::size_t taken = 0; taken < count; ++taken) {
    const int32_t next = breaks->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return toUTF8(unicode.tempSubString(0, end));
}

std::string normalizedPhrase(std::string_view phrase) {
  icu::UnicodeString lower = fromUTF8(trimmed(phrase));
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
    const UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (isAlphanumeric(c)) piece.append(c);
    else flush();
  }
  flush();
  return toUTF8(out);
}

std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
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
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string audioFormat(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  if (extension.size() <= 1) return "unknown";
  extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

std::int64_t clampedListLimit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, 500); }

}  // namespace stenor::store_text
