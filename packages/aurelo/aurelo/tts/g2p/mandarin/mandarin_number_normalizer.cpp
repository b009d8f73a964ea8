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

#include "foundation/text_units.h"

namespace aurelo {
namespace {

constexpr std::array<const char*, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::array<const char*, 4> groupUnits = {"", "万", "亿", "兆"};

using Groups = std::vector<std::string>;
using Transform = std::function<std::string(const Groups&)>;

struct Rule {
  const char* pattern;
  Transform transform;
};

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

std::string apply(const char* pattern, const Transform& transform, const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), 0, status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %s\n", pattern);
    std::abort();
  }
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  matcher.reset(input);
  icu::UnicodeString result;
  int32_t last = 0;
  bool matched = false;
  while (matcher.find(status) && U_SUCCESS(status)) {
    matched = true;
    const int32_t start = matcher.start(status);
    result.append(input, last, start - last);
    Groups groups;
    for (int32_t g = 0; g <= matcher.groupCount(); ++g) {
      std::string group;
      if (matcher.start(g, status) >= 0) matcher.group(g, status).toUTF8String(group);
      groups.push_back(std::move(group));
    }
    result.append(icu::UnicodeString::fromUTF8(transform(groups)));
    last = matcher.end(status);
  }
  if (!matched) return text;
  result.append(input, last, input.length() - last);
  std::string out;
  result.toUTF8String(out);
  return out;
}

std::string date(const Groups& g) {
  return MandarinNumberNormalizer::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
}

std::vector<Rule> pipeline() {
  using N = MandarinNumberNormalizer;
  return {
      {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", date},
      {R"((\d{4})年(\d{1,2})月)", [](const Groups& g) { return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
      {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", date},
      {R"((\d{4})年)", [](const Groups& g) { return N::digitString(g[1]) + "年"; }},
      {R"((\d{1,2}):(\d{2}):(\d{2}))",
       [](const Groups& g) {
         return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
       }},
      {R"((\d{1,2}):(\d{2}))", [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
      {R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "元"; }},
      {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "美元"; }},
      {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "欧元"; }},
      {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "英镑"; }},
      {R"((\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + N::decimal(g[1]); }},
      {R"((\d+)/(\d+))", [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
      {R"(\d+\.\d+)", [](const Groups& g) { return N::decimal(g[0]); }},
      {R"(\d+)", [](const Groups& g) { return intToHanzi(g[0]); }},
  };
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
  std::string out(text);
  for (const Rule& rule : pipeline()) out = apply(rule.pattern, rule.transform, out);
  return out;
}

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
