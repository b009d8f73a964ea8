/*
 * Runs ICU patterns over UTF-8 by converting the text to UTF-16, matching there and translating
 * the results back. A compiled pattern is held behind Impl, and each call builds a matcher of its
 * own from it. Where positions are reported, a table maps UTF-16 indices to byte offsets; where
 * text is returned, the result is converted back whole.
 */
#include "foundation/unicode_regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace foundation {

// Defined here so that the header needs no ICU include; the destructor and moves are defaulted
// below for the same reason, since they need the complete type.
struct UnicodeRegex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

icu::UnicodeString fromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Byte offset in the UTF-8 text of every UTF-16 index of its conversion
// (one more entry for the end).
std::vector<size_t> utf8Offsets(const icu::UnicodeString& text) {
  std::vector<size_t> offsets;
  offsets.reserve(static_cast<size_t>(text.length()) + 1);
  size_t bytes = 0;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    const int32_t units = U16_LENGTH(c);
    // Both halves of a surrogate pair get the offset of the character's first byte. For "é𝄞" the
    // table is 0, 2, 2 and, for the end, 6.
    for (int32_t k = 0; k < units; ++k) offsets.push_back(bytes);
    bytes += static_cast<size_t>(U8_LENGTH(c));
    i += units;
  }
  offsets.push_back(bytes);
  return offsets;
}

}  // namespace

UnicodeRegex::UnicodeRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnicodeRegex::~UnicodeRegex() = default;
UnicodeRegex::UnicodeRegex(UnicodeRegex&&) noexcept = default;
UnicodeRegex& UnicodeRegex::operator=(UnicodeRegex&&) noexcept = default;

std::optional<UnicodeRegex> UnicodeRegex::compile(std::string_view pattern, Options options) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  const uint32_t flags = options == Options::caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(fromUTF8(pattern), flags, parseError, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  return UnicodeRegex(std::make_unique<Impl>(Impl{std::move(compiled)}));
}

std::vector<UnicodeRegex::Match> UnicodeRegex::matches(std::string_view utf8) const {
  const icu::UnicodeString text = fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to text without copying it, so text must stay alive and unchanged while the
  // matcher is used.
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(text, status));
  std::vector<Match> out;
  if (U_FAILURE(status)) return out;
  const std::vector<size_t> offsets = utf8Offsets(text);
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t begin = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    // The end index may equal text.length(), which is why the table has one extra entry.
    out.push_back({offsets[static_cast<size_t>(begin)], offsets[static_cast<size_t>(end)]});
  }
  return out;
}

std::string UnicodeRegex::replacingMatches(std::string_view utf8, std::string_view replacement) const {
  const icu::UnicodeString text = fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(text, status));
  // A failure here or in the replacement, such as a reference to a group the pattern lacks,
  // returns the input unchanged.
  if (U_FAILURE(status)) return std::string(utf8);
  const icu::UnicodeString replaced = matcher->replaceAll(fromUTF8(replacement), status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

bool UnicodeRegex::matchesWhole(std::string_view utf8) const {
  const icu::UnicodeString text = fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(text, status));
  if (U_FAILURE(status)) return false;
  // Unlike find(), matches() must consume the text from start to end.
  const bool whole = matcher->matches(status);
  return U_SUCCESS(status) && whole;
}

}  // namespace foundation
