/*
 * Normalises text, wraps it in language tags and maps its code points to ids in a fixed number of
 * slots. The clean-up is a chain of whole-string replacements driven by small tables, and their
 * order matters because later steps tidy what earlier ones leave behind. Both encoding and length
 * measuring go through the same preprocessing, so a length computed while chunking agrees with the
 * slots used later. The regexes are compiled once and shared.
 */
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"
#include "foundation/unicode_regex.h"

namespace aurelo {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr Pair kSymbols[] = {
    {"\u2013", "-"}, {"\u2014", "-"}, {"_", " "}, {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"},
    {"\u2019", "'"}, {"`", "'"},      {"[", " "}, {"]", " "},       {"|", " "},       {"/", " "},
    {"#", " "},      {"\u2192", " "}, {"\u2190", " "}};
constexpr std::string_view kDecorative[] = {"\u00A9", "\\"};
// The abbreviations match only with their comma. Replacements may leave double spaces, as "see
// e.g., this" does, and the white space step reduces them later.
constexpr Pair kExpressions[] = {{"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "}};
// The apostrophe entry also closes the gap before an opening quote, so "rock 'n' roll" becomes
// "rock'n' roll".
constexpr Pair kSpaceBeforePunctuation[] = {{" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"},
                                            {" ;", ";"}, {" :", ":"}, {" '", "'"}};

// The ranges are not continuous: U+1F650 to U+1F67F lies between the first two and is kept.
bool isPictograph(char32_t c) {
  return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0x1F1E6 && c <= 0x1F1FF);
}

// Makes one pass from left to right and does not look again at inserted text. `from` must not be
// empty, or the search would never advance.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Splits the code point into 6-bit groups behind a lead byte that gives the length. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string withoutPictographs(std::string_view text) {
  std::string out;
  for (char32_t c : foundation::unicodeScalars(text))
    if (!isPictograph(c)) appendUTF8(out, c);
  return out;
}

const foundation::UnicodeRegex& whitespaceRuns() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  // The pattern has to compile, as the optional is dereferenced directly.
  static const foundation::UnicodeRegex regex = *foundation::UnicodeRegex::compile("\\s+");
  return regex;
}

const foundation::UnicodeRegex& closingMark() {
  static const foundation::UnicodeRegex regex = *foundation::UnicodeRegex::compile(
      "[.!?;:,'\"\u201C\u201D\u2018\u2019)\\]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB]$");
  return regex;
}

bool endsWithClosingMark(std::string_view text) { return !closingMark().matches(text).empty(); }

// Repeats because one pass only halves a run: four quotes become two, then one. It ends only if
// `single` does not contain `pair`.
void collapse(std::string& text, std::string_view pair, std::string_view single) {
  while (text.find(pair) != std::string::npos) replaceAll(text, pair, single);
}

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
  // Normalising comes first so that the tables see plain forms: a full-width letter becomes its
  // ASCII letter and an ellipsis three full stops.
  std::string s = withoutPictographs(foundation::normalizeNFKD(text));
  for (const auto& [from, to] : kSymbols) replaceAll(s, from, to);
  for (std::string_view symbol : kDecorative) replaceAll(s, symbol, "");
  for (const auto& [from, to] : kExpressions) replaceAll(s, from, to);
  for (const auto& [from, to] : kSpaceBeforePunctuation) replaceAll(s, from, to);
  collapse(s, "\"\"", "\"");
  collapse(s, "''", "'");
  // Runs after the tables, since they insert spaces, and before the closing mark test, which looks
  // at the very last character.
  s = foundation::trimmingWhitespaceAndNewlines(whitespaceRuns().replacingMatches(s, " "));
  // Empty text gets no full stop, so it encodes as the bare tags.
  if (!s.empty() && !endsWithClosingMark(s)) s += ".";
  const std::string tag(lang);
  return "<" + tag + ">" + s + "</" + tag + ">";
}

int Supertonic3UnicodeProcessor::encodedLength(std::string_view text, std::string_view lang) {
  return static_cast<int>(foundation::unicodeScalars(preprocess(text, lang)).size());
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int>& lengths,
                                                                                int maxLen) {
  std::vector<std::vector<std::vector<float>>> out;
  for (int length : lengths) {
    // The row is wrapped in a one-element list below, giving the text, 1, maxLen layout. Length 3
    // with maxLen 5 gives 1 1 1 0 0.
    std::vector<float> row(static_cast<size_t>(std::max(maxLen, 0)), 0.0f);
    std::fill_n(row.begin(), std::clamp(length, 0, maxLen), 1.0f);
    out.push_back({std::move(row)});
  }
  return out;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
  constexpr int T = Supertonic3Constants::textTFixed;
  Encoded encoded;
  std::vector<int> lengths;
  // Texts or languages without a partner are ignored.
  const size_t count = std::min(texts.size(), languages.size());
  for (size_t i = 0; i < count; ++i) {
    if (!Supertonic3Constants::isAvailableLanguage(languages[i]))
      throw Supertonic3Error::unsupportedLanguage(languages[i]);
    const std::vector<char32_t> scalars = foundation::unicodeScalars(preprocess(texts[i], languages[i]));
    // The cut applies to the tagged text, so an overlong one loses its closing tag as well. The
    // chunker's encoder pass keeps chunks below this point.
    const int length = std::min(static_cast<int>(scalars.size()), T);
    // Unused slots hold 0, which an indexer entry could also hold; the mask is what tells padding
    // from text.
    std::vector<int64_t> ids(T, 0);
    for (int k = 0; k < length; ++k) {
      const auto c = static_cast<size_t>(scalars[static_cast<size_t>(k)]);
      ids[static_cast<size_t>(k)] = c < indexer.size() ? indexer[c] : -1;
    }
    encoded.ids.push_back(std::move(ids));
    lengths.push_back(length);
  }
  encoded.mask = mask(lengths, T);
  return encoded;
}

}  // namespace aurelo
