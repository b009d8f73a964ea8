#include "foundation/linear_regex.h"

#include <re2/re2.h>

namespace foundation {

struct LinearRegex::Impl {
  std::unique_ptr<RE2> pattern;
};

namespace {

constexpr std::string_view kSpace = "\\t\\n\\f\\r\\p{Z}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so a
// scan always moves on).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::optional<std::string> LinearRegex::translated(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      switch (e) {
        case 'd':
          out += "\\p{Nd}";
          break;
        case 'D':
          if (inClass) return std::nullopt;  // a negated class inside a class
          out += "\\P{Nd}";
          break;
        case 's':
          out += inClass ? std::string(kSpace) : "[" + std::string(kSpace) + "]";
          break;
        case 'S':
          if (inClass) return std::nullopt;
          out += "[^" + std::string(kSpace) + "]";
          break;
        case 'w':
          out += inClass ? std::string(kWord) : "[" + std::string(kWord) + "]";
          break;
        case 'W':
          if (inClass) return std::nullopt;
          out += "[^" + std::string(kWord) + "]";
          break;
        case 'b':
        case 'B':
          // RE2's word boundaries are ASCII ones: not the same pattern.
          return std::nullopt;
        case 'u':
          // ICU's \uhhhh is RE2's \x{hhhh}.
          if (i + 4 >= pattern.size()) return std::nullopt;
          out += "\\x{" + std::string(pattern.substr(i + 1, 4)) + "}";
          i += 4;
          break;
        default:
          if (e >= '1' && e <= '9' && !inClass) return std::nullopt;  // a back reference
          out += '\\';
          out += e;
      }
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      out += c;
      continue;
    }
    if (c == '[') {
      inClass = true;
      out += c;
      // A ']' first in the class (or after '^') is a member, not its end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '(' && pattern.substr(i).starts_with("(?") && i + 2 < pattern.size()) {
      const char kind = pattern[i + 2];
      if (kind == '=' || kind == '!' || kind == '<') {
        // (?<name> is a named group RE2 reads as (?P<name>; (?<= and (?<!
        // look behind.
        if (kind == '<' && i + 3 < pattern.size() && pattern[i + 3] != '=' && pattern[i + 3] != '!') {
          out += "(?P<";
          i += 2;
          continue;
        }
        return std::nullopt;
      }
    }
    out += c;
  }
  return out;
}

LinearRegex::LinearRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinearRegex::~LinearRegex() = default;
LinearRegex::LinearRegex(LinearRegex&&) noexcept = default;
LinearRegex& LinearRegex::operator=(LinearRegex&&) noexcept = default;

std::optional<LinearRegex> LinearRegex::compile(std::string_view pattern, Options options) {
  const std::optional<std::string> spelled = translated(pattern);
  if (!spelled) return std::nullopt;
  RE2::Options settings;
  settings.set_encoding(RE2::Options::EncodingUTF8);
  settings.set_case_sensitive(options != Options::caseInsensitive);
  settings.set_log_errors(false);
  // ICU's "." stops at line ends as RE2's does; "$" is the end of the text
  // in both without the multi-line flag.
  auto compiled = std::make_unique<RE2>(*spelled, settings);
  if (!compiled->ok()) return std::nullopt;
  return LinearRegex(std::make_unique<Impl>(Impl{std::move(compiled)}));
}

int LinearRegex::groupCount() const { return impl_->pattern->NumberOfCapturingGroups(); }

std::vector<LinearRegex::Match> LinearRegex::matches(std::string_view utf8) const {
  const RE2& pattern = *impl_->pattern;
  const int groups = pattern.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
  const re2::StringPiece text(utf8.data(), utf8.size());
  std::vector<Match> out;
  size_t at = 0;
  while (at <= utf8.size()) {
    if (!pattern.Match(text, at, utf8.size(), RE2::UNANCHORED, found.data(), groups + 1)) break;
    Match match;
    match.begin = static_cast<size_t>(found[0].data() - utf8.data());
    match.end = match.begin + found[0].size();
    for (int g = 1; g <= groups; ++g) {
      const re2::StringPiece& piece = found[static_cast<size_t>(g)];
      if (piece.data() == nullptr) {
        match.groups.push_back(std::nullopt);
      } else {
        const size_t begin = static_cast<size_t>(piece.data() - utf8.data());
        match.groups.push_back(Range{begin, begin + piece.size()});
      }
    }
    at = match.end;
    if (match.end == match.begin) {
      if (at == utf8.size()) {
        out.push_back(std::move(match));
        break;
      }
      at += sequenceLength(static_cast<unsigned char>(utf8[at]));
    }
    out.push_back(std::move(match));
  }
  return out;
}

std::string LinearRegex::replacingMatches(std::string_view utf8, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (const Match& match : matches(utf8)) {
    out.append(utf8.substr(last, match.begin - last));
    for (size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        const int group = replacement[++i] - '0';
        if (group == 0) {
          out.append(utf8.substr(match.begin, match.end - match.begin));
        } else if (size_t(group) <= match.groups.size() && match.groups[size_t(group) - 1]) {
          const Range& range = *match.groups[size_t(group) - 1];
          out.append(utf8.substr(range.begin, range.end - range.begin));
        }
      } else if (c == '\\' && i + 1 < replacement.size()) {
        out += replacement[++i];
      } else {
        out += c;
      }
    }
    last = match.end;
  }
  out.append(utf8.substr(last));
  return out;
}

bool LinearRegex::matchesWhole(std::string_view utf8) const {
  return RE2::FullMatch(re2::StringPiece(utf8.data(), utf8.size()), *impl_->pattern);
}

}  // namespace foundation
