/*
 * Turns short texts into English words according to a named interpretation. interpret normalises
 * the name, trims the content and dispatches to one interpret function per kind; these extract
 * integers, then build phrases from cardinalWords, ordinalWord and interpretYear. Helpers report
 * failure as an empty optional, an empty string or zero, and most callers answer that by returning
 * the content they were given. The only shared state is constant tables and patterns compiled on
 * first use.
 */
#include "aurelo/tts/shared/say_as_interpreter.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "aurelo/tts/shared/spell_out_formatter.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {

const std::array<const char*, 13> SayAsInterpreter::monthNames = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};

const std::array<const char*, 20> SayAsInterpreter::ordinalWords = {
    "",          "first",      "second",     "third",      "fourth",     "fifth",    "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",      "eleventh",   "twelfth",  "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

namespace {

using ttstext::characters;
using ttstext::parseInteger;

const char* const kDigitWords[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};

// Linear in the text: "(\\d+)'" over a long run of digits without a mark
// would otherwise be tried again from every digit of the run.
const foundation::LinearRegex& digitPattern() {
  // Compiled once, on the first call; initialisation of a local static is thread-safe, so callers
  // need no lock.
  static const auto pattern = ttstext::compileLinearPattern("\\d+");
  return *pattern;
}
const foundation::LinearRegex& minutePattern() {
  static const auto pattern = ttstext::compileLinearPattern("(\\d+)'");
  return *pattern;
}
const foundation::LinearRegex& secondPattern() {
  static const auto pattern = ttstext::compileLinearPattern("(\\d+)\"");
  return *pattern;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes separators before parsing, so "1,234" becomes "1234". A decimal point goes too: "12.5"
// is read as 125. A minus is kept wherever it stands, so "3-4" remains "3-4" and fails to parse as
// an integer.
std::string keepNumbers(const std::string& text, bool keepMinus) {
  std::string kept;
  for (const std::string& character : characters(text)) {
    if (ttstext::isNumber(character) || (keepMinus && character == "-")) kept += character;
  }
  return kept;
}

std::string cardinalWords(std::int64_t n) { return SpellOutFormatter::spellOut(n); }

// Rewrites the last word of a cardinal as an ordinal. `words` must be the spelling of `n`, because
// the digits of `n` choose the ending that is looked for in `words`.
std::string addOrdinalSuffix(std::string words, std::int64_t n) {
  const std::int64_t lastTwo = n % 100;
  // Numbers ending in 11 to 13 are settled before the last digit is looked at. 112 ends in 2, but
  // "twelve" does not end in "two", so the table below would give "twelveth".
  if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
    static const std::pair<const char*, const char*> kTeens[] = {
        {"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}};
    for (const auto& [plain, ordinal] : kTeens) {
      if (endsWith(words, plain)) return words.substr(0, words.size() - std::string_view(plain).size()) + ordinal;
    }
    return words + "th";
  }
  struct Ending {
    std::int64_t remainder;
    const char* plain;
    const char* ordinal;
  };
  static const Ending kEndings[] = {{0, "y", "ieth"},    {1, "one", "first"},  {2, "two", "second"},
                                    {3, "three", "third"}, {5, "five", "fifth"}, {8, "eight", "eighth"},
                                    {9, "nine", "ninth"}};
  for (const Ending& ending : kEndings) {
    if (n % 10 != ending.remainder) continue;
    // Both the digit and the word have to match. 21 gives "twenty-one" and then "twenty-first"; 20
    // turns "twenty" into "twentieth"; 100 also has remainder 0 but ends in "hundred", so it takes
    // the plain "th". 115 likewise becomes "fifteenth", since "fifteen" does not end in "five".
    if (endsWith(words, ending.plain)) {
      return words.substr(0, words.size() - std::string_view(ending.plain).size()) + ending.ordinal;
    }
    break;
  }
  return words + "th";
}

std::string ordinalWord(std::int64_t n) {
  // Zero is outside the table's range, whose slot 0 is blank, and becomes "zeroth" through the
  // suffix rule.
  if (n >= 1 && n <= 19) return SayAsInterpreter::ordinalWords[static_cast<size_t>(n)];
  return addOrdinalSuffix(cardinalWords(n), n);
}

std::string interpretYear(std::int64_t n) {
  // Only four-digit years are read in pairs; 999 and 10000 are spoken as plain cardinals.
  if (n < 1000 || n > 9999) return cardinalWords(n);
  const std::int64_t century = n / 100;
  const std::int64_t rest = n % 100;
  // Round centuries must be handled before the "oh" case, which would otherwise read 1900 as
  // "nineteen oh zero".
  if (rest == 0) return n == 2000 ? "two thousand" : cardinalWords(century) + " hundred";
  // Has to come before the next test: 2005 is "two thousand five", whereas 1905 is "nineteen oh
  // five". From 2010 on the pair reading applies, as in "twenty ten".
  if (n >= 2001 && n <= 2009) return "two thousand " + cardinalWords(rest);
  if (rest <= 9) return cardinalWords(century) + " oh " + cardinalWords(rest);
  return cardinalWords(century) + " " + cardinalWords(rest);
}

// Blanks inside the content are characters as well, so "A B" comes out with three blanks between
// the letters.
std::string interpretCharacters(const std::string& c) { return join(characters(c)); }

std::string interpretCardinal(const std::string& c) {
  // An empty, malformed or too large number yields no value, and the content is returned as it
  // came.
  if (auto n = parseInteger(keepNumbers(c, true))) return cardinalWords(*n);
  return c;
}

std::string interpretOrdinal(const std::string& c) {
  // The minus is dropped here, so "-3" is read as "third" and ordinalWord gets no negative number.
  if (auto n = parseInteger(keepNumbers(c, false))) return ordinalWord(*n);
  return c;
}

// Reads ASCII digits one by one and ignores everything else. Content without such digits gives an
// empty string, not the content.
std::string interpretDigits(const std::string& c) {
  std::vector<std::string> words;
  for (const std::string& character : characters(c)) {
    if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
      words.emplace_back(kDigitWords[character[0] - '0']);
    }
  }
  return join(words);
}

std::string interpretTelephone(const std::string& c) { return interpretDigits(keepNumbers(c, false)); }

// The patterns read the UTF-8 text itself (`text` is valid UTF-8).
std::int64_t firstGroupInteger(const foundation::LinearRegex& pattern, std::string_view text) {
  const std::vector<foundation::LinearRegex::Match> matches = pattern.matches(text);
  // Zero stands for no match, no captured group and a number that does not parse alike; the
  // duration code treats it as an absent part.
  if (matches.empty() || !matches.front().groups[0]) return 0;
  const foundation::LinearRegex::Range& group = *matches.front().groups[0];
  return parseInteger(text.substr(group.begin, group.end - group.begin)).value_or(0);
}

std::string interpretDuration(const std::string& c) {
  // The patterns need valid UTF-8, so the content is repaired before matching. 2'30" then gives 2
  // minutes and 30 seconds, and a zero part is left unspoken.
  const std::string text = foundation::repairUTF8(c);
  const std::int64_t minutes = firstGroupInteger(minutePattern(), text);
  const std::int64_t seconds = firstGroupInteger(secondPattern(), text);
  std::vector<std::string> parts;
  if (minutes >= 1) parts.push_back(cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
  if (seconds >= 1) parts.push_back(cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
  if (parts.empty()) return c;
  return join(parts);
}

std::string interpretClockTime(const std::string& c) {
  std::vector<std::int64_t> numbers;
  for (const std::string& piece : ttstext::splitDroppingEmpty(c, ':')) {
    // Pieces that are not plain integers are skipped: "12:00 pm" leaves only 12, which is too few,
    // so the content is returned. A third number is ignored, as in "9:05:30".
    if (auto n = parseInteger(foundation::trimmingWhitespace(piece))) numbers.push_back(*n);
  }
  if (numbers.size() < 2) return c;
  const std::int64_t hour = numbers[0];
  const std::int64_t minute = numbers[1];
  if (minute == 0) return cardinalWords(hour) + " o'clock";
  if (minute >= 1 && minute <= 9) return cardinalWords(hour) + " oh " + cardinalWords(minute);
  return cardinalWords(hour) + " " + cardinalWords(minute);
}

std::string interpretTime(const std::string& c) {
  // Quote marks are tested before the colon, so content holding both is read as a duration.
  if (c.find('\'') != std::string::npos || c.find('"') != std::string::npos) return interpretDuration(c);
  if (c.find(':') != std::string::npos) return interpretClockTime(c);
  return c;
}

// Collects runs of digits in text order, whatever separates them: "2024-03-05" gives 2024, 3 and
// 5. A run too large to parse is left out, which moves later numbers forward.
std::vector<std::int64_t> extractDateComponents(const std::string& c) {
  const std::string text = foundation::repairUTF8(c);
  std::vector<std::int64_t> components;
  for (const foundation::LinearRegex::Match& match : digitPattern().matches(text)) {
    if (auto n = parseInteger(std::string_view(text).substr(match.begin, match.end - match.begin)))
      components.push_back(*n);
  }
  return components;
}

// Pairs the numbers with the parts of a layout by position and returns an empty string when there
// are too few or the month is out of range. Numbers beyond the layout are ignored.
std::string formatDate(const std::vector<std::int64_t>& components, const std::string& format) {
  enum class Part { month, ordinal, year };
  struct Layout {
    const char* format;
    std::vector<Part> parts;
  };
  static const Layout kLayouts[] = {
      {"mdy", {Part::month, Part::ordinal, Part::year}},
      {"dmy", {Part::ordinal, Part::month, Part::year}},
      {"ymd", {Part::year, Part::month, Part::ordinal}},
      {"md", {Part::month, Part::ordinal}},
      {"dm", {Part::ordinal, Part::month}},
      {"y", {Part::year}},
      {"m", {Part::month}},
      {"d", {Part::ordinal}},
  };
  // An unknown format keeps the first layout, month-day-year, so "1/2/2003" with format "other" is
  // January second.
  const Layout* layout = &kLayouts[0];
  for (const Layout& candidate : kLayouts) {
    if (format == candidate.format) layout = &candidate;
  }
  if (components.size() < layout->parts.size()) return "";
  std::vector<std::string> words;
  for (size_t i = 0; i < layout->parts.size(); ++i) {
    const std::int64_t value = components[i];
    switch (layout->parts[i]) {
      case Part::month:
        // Keeps the index inside monthNames and away from its blank slot 0; 13/25/2024 therefore
        // falls back to the original content.
        if (value < 1 || value > 12) return "";
        words.emplace_back(SayAsInterpreter::monthNames[static_cast<size_t>(value)]);
        break;
      case Part::ordinal: words.push_back(ordinalWord(value)); break;
      case Part::year: words.push_back(interpretYear(value)); break;
    }
  }
  return join(words);
}

std::string interpretDate(const std::string& c, const std::optional<std::string>& format) {
  std::vector<std::int64_t> components = extractDateComponents(c);
  if (components.empty()) return c;
  std::string words = formatDate(components, format ? foundation::lowercased(*format) : "mdy");
  return words.empty() ? c : words;
}

std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
  // Halves and quarters need their own words, since ordinalWord would give "second" and "fourth".
  // Other denominators use the ordinal, with "s" unless the numerator is 1: 3/8 is "three
  // eighths".
  if (denominator == 2) return numerator == 1 ? "one half" : cardinalWords(numerator) + " halves";
  if (denominator == 4) return numerator == 1 ? "one quarter" : cardinalWords(numerator) + " quarters";
  std::string words = cardinalWords(numerator) + " " + ordinalWord(denominator);
  return numerator == 1 ? words : words + "s";
}

std::optional<std::string> parseFractionPart(const std::string& text) {
  std::vector<std::string> pieces = ttstext::splitDroppingEmpty(text, '/');
  if (pieces.size() != 2) return std::nullopt;
  auto numerator = parseInteger(foundation::trimmingWhitespace(pieces[0]));
  auto denominator = parseInteger(foundation::trimmingWhitespace(pieces[1]));
  // Rejecting denominators below 1 also keeps negative values away from ordinalWord.
  if (!numerator || !denominator || *denominator <= 0) return std::nullopt;
  return spellFraction(*numerator, *denominator);
}

std::string interpretFraction(const std::string& c) {
  // Turning "+" into a blank lets "2+3/8" and "2 3/8" take the same path: whole part 2, fraction
  // "3/8".
  std::vector<std::string> pieces = ttstext::splitDroppingEmpty(ttstext::replacingAll(c, "+", " "), ' ');
  if (pieces.size() == 2) {
    auto whole = parseInteger(pieces[0]);
    auto fraction = parseFractionPart(pieces[1]);
    if (whole && fraction) return cardinalWords(*whole) + " and " + *fraction;
  }
  // Reached for a plain fraction and also when the mixed form does not parse. "3 / 4" splits into
  // three pieces above, but is trimmed around the slash here and still read.
  return parseFractionPart(c).value_or(c);
}

}  // namespace

std::string SayAsInterpreter::interpret(const std::string& content, const std::string& interpretAs,
                                        const std::optional<std::string>& format) {
  // Only the name is lower-cased; the content keeps its case so that spelled characters come out
  // as written.
  const std::string name = foundation::lowercased(foundation::trimmingWhitespace(interpretAs));
  const std::string c = foundation::trimmingWhitespace(content);
  if (name == "characters" || name == "spell-out") return interpretCharacters(c);
  if (name == "cardinal" || name == "number") return interpretCardinal(c);
  if (name == "ordinal") return interpretOrdinal(c);
  if (name == "digits") return interpretDigits(c);
  if (name == "date") return interpretDate(c, format);
  if (name == "time") return interpretTime(c);
  if (name == "telephone") return interpretTelephone(c);
  if (name == "fraction") return interpretFraction(c);
  // Returns the untrimmed argument, so an unknown interpretation leaves surrounding blanks in
  // place.
  return content;
}

}  // namespace aurelo
