/*
 * Turns numbers in English text into words through five regex passes, each working on the output
 * of the one before. A pass hands the captured groups of each match to a small function that
 * returns the words, or nothing to leave the match alone. The words come from SayAsInterpreter,
 * and a result that still holds a digit counts as a refusal.
 */
#include "aurelo/tts/shared/english_text_normalizer.h"

#include <cstdint>

#include "aurelo/tts/shared/say_as_interpreter.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_units.h"

namespace aurelo {
namespace {

// No letter, digit, full stop, comma or colon right before a number; no
// letter or digit, nor one of those marks and a digit, right after it.
const icu::RegexPattern& meridiemTimeRegex() {
  // The dotted form takes its last full stop along, the plain one does not: "12:30 am." keeps its
  // full stop. 13:00 cannot match, since the hour ends at 12 and the 3 has a digit before it.
  static const auto pattern = ttstext::compilePattern(
      "(?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])");
  return *pattern;
}
const icu::RegexPattern& decimalRegex() {
  // The first lookahead also stops the match from giving back digits to satisfy the second.
  static const auto pattern =
      ttstext::compilePattern("(?<![A-Za-z0-9.,:])([0-9]+)\\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
  return *pattern;
}
const icu::RegexPattern& ordinalRegex() {
  static const auto pattern = ttstext::compilePattern("(?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z])");
  return *pattern;
}
const icu::RegexPattern& leadingZeroRegex() {
  // Needs two digits or more, so a lone 0 is left to the cardinals.
  static const auto pattern =
      ttstext::compilePattern("(?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
  return *pattern;
}
const icu::RegexPattern& cardinalRegex() {
  static const auto pattern = ttstext::compilePattern("(?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
  return *pattern;
}

std::string dehyphenated(const std::string& text) { return ttstext::replacingAll(text, "-", " "); }

// Words the interpreter could not make come back with their digits.
std::optional<std::string> words(const std::string& content, const char* interpretAs, bool dehyphenate) {
  std::string result = SayAsInterpreter::interpret(content, interpretAs);
  if (EnglishTextNormalizer::containsDigit(result)) return std::nullopt;
  return dehyphenate ? dehyphenated(result) : result;
}

std::optional<std::string> meridiem(const std::vector<std::string>& groups) {
  auto time = words(groups[1] + ":" + groups[2], "time", true);
  if (!time) return std::nullopt;
  return *time + (foundation::lowercased(groups[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> decimal(const std::vector<std::string>& groups) {
  auto integer = words(groups[1], "cardinal", true);
  // The fraction is read digit by digit, which keeps its zeros: 2.50 ends in "five zero".
  auto fraction = words(groups[2], "digits", false);
  if (!integer || !fraction) return std::nullopt;
  return *integer + " point " + *fraction;
}

std::optional<std::string> ordinal(const std::vector<std::string>& groups) {
  auto n = ttstext::parseInteger(groups[1]);
  if (!n) return std::nullopt;
  const std::int64_t lastTwo = *n % 100;
  const std::int64_t last = *n % 10;
  std::string expected = "th";
  // 112 leaves 12 and keeps "th", while 21 leaves 21 and its last digit 1 asks for "st".
  if (!(lastTwo == 11 || lastTwo == 12 || lastTwo == 13)) {
    if (last == 1) expected = "st";
    if (last == 2) expected = "nd";
    if (last == 3) expected = "rd";
  }
  // A wrong suffix such as 1th stays as written; the cardinal pass skips it too, because a letter
  // follows the digit.
  if (foundation::lowercased(groups[2]) != expected) return std::nullopt;
  return words(groups[1], "ordinal", true);
}

std::optional<std::string> leadingZero(const std::vector<std::string>& groups) {
  return words(groups[1], "digits", false);
}

std::optional<std::string> cardinal(const std::vector<std::string>& groups) {
  return words(groups[1], "cardinal", true);
}

}  // namespace

std::string EnglishTextNormalizer::normalize(const std::string& text) {
  std::string result = apply(meridiemTimeRegex(), text, meridiem);
  result = apply(decimalRegex(), result, decimal);
  result = apply(ordinalRegex(), result, ordinal);
  // Must come before the cardinals, whose pattern also matches 007 and would read it as one
  // number.
  result = apply(leadingZeroRegex(), result, leadingZero);
  return apply(cardinalRegex(), result, cardinal);
}

std::string EnglishTextNormalizer::apply(const icu::RegexPattern& regex, const std::string& text,
                                         const Transform& transform) {
  icu::UnicodeString input = ttstext::toUnicode(text);
  std::vector<ttstext::RegexMatch> matches = ttstext::allMatches(regex, input);
  if (matches.empty()) return text;
  // Built front to back: replacing in place would move the whole tail once
  // for every match.
  icu::UnicodeString output;
  // The end, in UTF-16 units of the input, of what the output already covers.
  std::int32_t copied = 0;
  std::vector<std::string> captures;
  for (const ttstext::RegexMatch& match : matches) {
    captures.clear();
    for (size_t g = 0; g < match.starts.size(); ++g) {
      captures.push_back(ttstext::toUTF8(match.group(input, static_cast<int>(g))));
    }
    const std::optional<std::string> replacement = transform(captures);
    if (!replacement) continue;  // kept: copied with the text after it
    // For "5 and 6" the first match adds "five" and sets copied to 1; the second adds " and " from
    // 1 to 6, then "six".
    output.append(input, copied, match.starts[0] - copied);
    output.append(ttstext::toUnicode(*replacement));
    copied = match.ends[0];
  }
  // If each match was declined, copied is still 0 and this copies the whole input.
  output.append(input, copied, input.length() - copied);
  return ttstext::toUTF8(output);
}

bool EnglishTextNormalizer::containsDigit(const std::string& text) { return ttstext::containsNumber(text); }

}  // namespace aurelo
