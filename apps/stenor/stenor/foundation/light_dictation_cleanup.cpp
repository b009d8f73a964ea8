#include "stenor/foundation/light_dictation_cleanup.h"

#include <optional>

#include "foundation/text_trimming.h"
#include "foundation/unicode.h"
#include "foundation/unicode_regex.h"

namespace stenor {
namespace {

using foundation::UnicodeRegex;

// Protected spans first, so that a filler inside one is consumed with it:
// code span, straight double quotes, curly double quotes, single quotes
// (not an apostrophe inside a word), then the filler with its trailing
// punctuation and spaces.
constexpr std::string_view kSpansAndFillers =
    "`[^`]*`"
    "|\"[^\"\\n]*\""
    "|\u201C[^\u201D\\n]*\u201D"
    "|(?<![\\p{L}\\p{N}_])'[^'\\n]*'(?![\\p{L}\\p{N}_])"
    "|(?<![\\p{L}\\p{N}_\\-])(?:u+m+|u+h+|e+r+m+)(?![\\p{L}\\p{N}_\\-])[,.!?;:]*[ \\t]*";

const std::optional<UnicodeRegex>& spansAndFillers() {
  static const auto regex = UnicodeRegex::compile(kSpansAndFillers, UnicodeRegex::Options::caseInsensitive);
  return regex;
}

bool startsProtectedSpan(std::string_view match) {
  return match.starts_with('`') || match.starts_with('"') || match.starts_with("\u201C") ||
         match.starts_with('\'');
}

}  // namespace

std::string LightDictationCleanup::apply(std::string_view input) {
  std::string text = foundation::repairUTF8(input);
  const auto& regex = spansAndFillers();
  if (!regex) return text;
  const auto matches = regex->matches(text);
  // From the last match to the first, so earlier ranges stay valid.
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    const std::string_view match = std::string_view(text).substr(it->begin, it->end - it->begin);
    if (!startsProtectedSpan(match)) text.erase(it->begin, it->end - it->begin);
  }
  static const auto spaceBeforePunctuation = UnicodeRegex::compile("[ \\t]+([,.!?;:])");
  static const auto repeatedSpaces = UnicodeRegex::compile("[ \\t]{2,}");
  text = spaceBeforePunctuation->replacingMatches(text, "$1");
  text = repeatedSpaces->replacingMatches(text, " ");
  return foundation::trimmingWhitespaceAndNewlines(text);
}

}  // namespace stenor
