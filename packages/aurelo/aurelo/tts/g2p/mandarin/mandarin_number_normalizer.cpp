#include "aurelo/tts/g2p/mandarin/mandarin_number_normalizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_units.h"

namespace aurelo {
namespace {

constexpr std::array<const char*, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::array<const char*, 4> groupUnits = {"", "万", "亿", "兆"};

using Groups = std::vector<std::string>;

std::optional<int64_t> parseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string fourDigitChunk(int64_t n, bool isHighest) {
  if (n <= 0) return {};
  const int64_t thousands = n / 1000, hundreds = n / 100 % 10, tens = n / 10 % 10, ones = n % 10;
  std::string out;
  if (n >= 1000) out += std::string(digits[thousands]) + "千";
  if (hundreds > 0) {
    out += std::string(digits[hundreds]) + "百";
  } else if (n >= 1000 && tens > 0) {
    out += "零";
  }
  if (tens > 0) {
    if (n >= 10 && n <= 19 && isHighest) {
      out += "十";
    } else {
      out += std::string(digits[tens]) + "十";
    }
  }
  if (ones > 0) {
    if (tens == 0 && n >= 100) out += "零";
    out += digits[ones];
  }
  return out;
}

std::string intToHanzi(std::string_view text) {
  const auto value = parseInt64(text);
  return value ? MandarinNumberNormalizer::cardinal(*value) : std::string(text);
}

// The text being rewritten, in UTF-16 as the expressions see it, with a mark
// per unit: true where a numeral was written that keeps 一's first tone.
struct Marked {
  icu::UnicodeString text;
  std::vector<bool> numeral;

  Marked& add(const icu::UnicodeString& piece, bool mark) {
    text.append(piece);
    numeral.insert(numeral.end(), size_t(piece.length()), mark);
    return *this;
  }
  Marked& add(std::string_view utf8, bool mark) {
    return add(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size()))), mark);
  }
};

Marked plain(std::string_view utf8) { return Marked().add(utf8, false); }
Marked numeral(std::string_view utf8) { return Marked().add(utf8, true); }

Marked operator+(Marked a, const Marked& b) {
  a.text.append(b.text);
  a.numeral.insert(a.numeral.end(), b.numeral.begin(), b.numeral.end());
  return a;
}

bool hasUnit(const std::string& reading) {
  for (const char* unit : {"十", "百", "千", "万", "亿", "兆"})
    if (reading.find(unit) != std::string::npos) return true;
  return false;
}

// A whole number read as a cardinal. Read digit by digit (too large for the
// units) it is a numeral throughout; otherwise only a final 一 after other
// characters is one: 十一个 is shí yī gè, while 一个 and 一百 follow the rule.
Marked cardinalReading(std::string_view digits) {
  const auto value = parseInt64(digits);
  if (!value) return plain(digits);
  const std::string reading = MandarinNumberNormalizer::cardinal(*value);
  const bool severalDigits = *value >= 10 || *value <= -10;
  if (severalDigits && !hasUnit(reading)) return numeral(reading);
  constexpr std::string_view kYi = "一";
  if (reading.size() > kYi.size() && reading.ends_with(kYi))
    return plain(std::string_view(reading).substr(0, reading.size() - kYi.size())) + numeral(kYi);
  return plain(reading);
}

// 第 and a number: the ordinal's 一 keeps its tone as well (第一次 dì yī cì).
Marked ordinalReading(std::string_view digits) {
  Marked reading = cardinalReading(digits);
  if (reading.text == icu::UnicodeString(u"一")) return numeral("一");
  return reading;
}

// A number with a fractional part is read digit by digit after 点, and its
// whole part with it (一点五); without one it is a cardinal.
Marked decimalReading(std::string_view text) {
  const std::string reading = MandarinNumberNormalizer::decimal(text);
  if (reading.find("点") != std::string::npos) return numeral(reading);
  const std::string_view whole = text.substr(0, text.find('.'));
  return parseInt64(whole) ? cardinalReading(whole) : numeral(reading);
}

using Transform = std::function<Marked(const Groups&)>;

// A rule's pattern runs in linear time (RE2) unless it is marked bounded:
// those need a look-around or a word boundary, which only the backtracking
// engine has, and every try of theirs reads a few characters at most, so
// they stay linear over any text. Rules like "(\\d+)/(\\d+)" are not bounded:
// backtracking would rescan a run of digits from each of its digits.
struct Rule {
  const char* pattern;
  Transform transform;
  bool bounded = false;
};

struct CompiledRule {
  std::unique_ptr<foundation::LinearRegex> linear;
  std::unique_ptr<icu::RegexPattern> bounded;
  Transform transform;
};

void apply(const CompiledRule& rule, Marked& marked) {
  const std::vector<ttstext::RegexMatch> matches =
      rule.linear ? ttstext::allMatches(*rule.linear, marked.text) : ttstext::allMatches(*rule.bounded, marked.text);
  if (matches.empty()) return;
  Marked result;
  int32_t last = 0;
  const auto keep = [&](int32_t from, int32_t to) {
    result.text.append(marked.text, from, to - from);
    result.numeral.insert(result.numeral.end(), marked.numeral.begin() + from, marked.numeral.begin() + to);
  };
  for (const ttstext::RegexMatch& match : matches) {
    keep(last, match.starts[0]);
    Groups groups;
    for (size_t g = 0; g < match.starts.size(); ++g) {
      std::string group;
      match.group(marked.text, int(g)).toUTF8String(group);
      groups.push_back(std::move(group));
    }
    result = std::move(result) + rule.transform(groups);
    last = match.ends[0];
  }
  keep(last, marked.text.length());
  marked = std::move(result);
}

Marked date(const Groups& g) {
  return numeral(MandarinNumberNormalizer::digitString(g[1])) + plain("年") + numeral(intToHanzi(g[2])) +
         plain("月") + numeral(intToHanzi(g[3])) + plain("日");
}

std::vector<Rule> rules() {
  using N = MandarinNumberNormalizer;
  return {
      {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", date},
      {R"((\d{4})年(\d{1,2})月)",
       [](const Groups& g) {
         return numeral(N::digitString(g[1])) + plain("年") + numeral(intToHanzi(g[2])) + plain("月");
       }},
      {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", date, true},
      {R"((\d{4})年)", [](const Groups& g) { return numeral(N::digitString(g[1])) + plain("年"); }},
      {R"((\d{1,2}):(\d{2}):(\d{2}))",
       [](const Groups& g) {
         return cardinalReading(g[1]) + plain("点") + cardinalReading(g[2]) + plain("分") + cardinalReading(g[3]) +
                plain("秒");
       }},
      {R"((\d{1,2}):(\d{2}))",
       [](const Groups& g) { return cardinalReading(g[1]) + plain("点") + cardinalReading(g[2]) + plain("分"); }},
      {R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return decimalReading(g[1]) + plain("元"); }},
      {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return decimalReading(g[1]) + plain("美元"); }},
      {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return decimalReading(g[1]) + plain("欧元"); }},
      {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return decimalReading(g[1]) + plain("英镑"); }},
      {R"((\d+(?:\.\d+)?)%)", [](const Groups& g) { return plain("百分之") + decimalReading(g[1]); }},
      {R"((\d+)/(\d+))",
       [](const Groups& g) { return cardinalReading(g[2]) + plain("分之") + cardinalReading(g[1]); }},
      {R"(\d+\.\d+)", [](const Groups& g) { return decimalReading(g[0]); }},
      // The last rule split in three, the same text every way: a month or a
      // day of the month, an ordinal after 第, any other number.
      {R"((?<!\d)\d{1,2}(?=[月日号]))", [](const Groups& g) { return numeral(intToHanzi(g[0])); }, true},
      {R"((?<=第)\d+)", [](const Groups& g) { return ordinalReading(g[0]); }, true},
      {R"(\d+)", [](const Groups& g) { return cardinalReading(g[0]); }},
  };
}

const std::vector<CompiledRule>& pipeline() {
  static const std::vector<CompiledRule> compiled = [] {
    std::vector<CompiledRule> out;
    for (Rule& rule : rules()) {
      CompiledRule made;
      if (rule.bounded) {
        made.bounded = ttstext::compilePattern(rule.pattern);
      } else {
        made.linear = ttstext::compileLinearPattern(rule.pattern);
      }
      made.transform = std::move(rule.transform);
      out.push_back(std::move(made));
    }
    return out;
  }();
  return compiled;
}

}  // namespace

MandarinNumberNormalizer::MarkedText MandarinNumberNormalizer::normalizeMarked(std::string_view text) {
  Marked marked = plain(text);
  for (const CompiledRule& rule : pipeline()) apply(rule, marked);
  MarkedText out;
  for (int32_t at = 0; at < marked.text.length();) {
    // One scalar at a time, so that each byte takes its unit's mark.
    const int32_t next = marked.text.moveIndex32(at, 1);
    const size_t before = out.text.size();
    icu::UnicodeString(marked.text, at, next - at).toUTF8String(out.text);
    out.numeral.insert(out.numeral.end(), out.text.size() - before, marked.numeral[size_t(at)]);
    at = next;
  }
  return out;
}

std::string MandarinNumberNormalizer::normalize(std::string_view text) { return normalizeMarked(text).text; }

std::string MandarinNumberNormalizer::cardinal(int64_t value) {
  if (value == 0) return "零";
  // The most negative value has no positive counterpart; read it digit by digit.
  if (value == std::numeric_limits<int64_t>::min()) return digitString(std::to_string(value));
  if (value < 0) return "负" + cardinal(-value);
  std::vector<int64_t> groups;
  int64_t rest = value;
  while (true) {
    groups.push_back(rest % 10000);
    if (rest < 10000) break;
    rest /= 10000;
  }
  if (groups.size() >= 5) return digitString(std::to_string(value));
  std::string out;
  for (size_t i = groups.size(); i-- > 0;) {
    const int64_t group = groups[i];
    if (group == 0) continue;
    const bool first = out.empty();
    if (!first && group < 1000) out += "零";
    out += fourDigitChunk(group, first);
    out += groupUnits[i];
  }
  return out;
}

std::string MandarinNumberNormalizer::decimal(std::string_view text) {
  const auto readInteger = [](std::string_view part) {
    const auto value = parseInt64(part);
    return value ? cardinal(*value) : digitString(part);
  };
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return readInteger(text);
  std::string_view fraction = text.substr(dot + 1);
  while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = readInteger(text.substr(0, dot));
  if (fraction.empty() || fraction == "0") return out;
  return out + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
  std::string out;
  for (char32_t scalar : foundation::unicodeScalars(text)) {
    if (scalar == U'-') {
      out += "负";
    } else if (scalar == U'.') {
      out += "点";
    } else if (const double value = u_getNumericValue(static_cast<UChar32>(scalar));
               value != U_NO_NUMERIC_VALUE && value >= 0 && value <= 9 && value == static_cast<int>(value)) {
      // Any script's whole-number value, as the front ends read characters.
      out += digits[static_cast<int>(value)];
    }
  }
  return out;
}

}  // namespace aurelo
