#pragma once
// LinearRegex: regular expressions over UTF-8 text that run in time linear
// in the text, whatever it holds (RE2's automata; no backtracking), for
// patterns that read text from outside. The pattern syntax is the one the
// ICU patterns here are written in, less what only backtracking offers:
// look-arounds, back references and word boundaries (\b, \B) are refused at
// compile time. The class escapes keep their Unicode meaning: \d is any
// decimal digit (\p{Nd}), \s is [\t\n\f\r\p{Z}], \w is a letter, mark,
// digit or connector, as in ICU.
//
//   static const auto digits = foundation::LinearRegex::compile("(\\d+)'");
//   for (const auto& match : digits->matches(text)) ...
//
// Immutable once compiled and safe to share between threads. Offsets are
// byte offsets into the UTF-8 text given; invalid UTF-8 must be repaired
// first (see unicode.h).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

class LinearRegex {
 public:
  enum class Options { none, caseInsensitive };

  struct Range {
    size_t begin;  // byte offsets, [begin, end)
    size_t end;
  };
  struct Match {
    size_t begin;  // the whole match
    size_t end;
    std::vector<std::optional<Range>> groups;  // 1...n; absent: took no part
  };

  // Absent when the pattern does not compile or needs backtracking.
  static std::optional<LinearRegex> compile(std::string_view pattern, Options options = Options::none);

  ~LinearRegex();
  LinearRegex(LinearRegex&&) noexcept;
  LinearRegex& operator=(LinearRegex&&) noexcept;

  int groupCount() const;
  // All non-overlapping leftmost matches, scanning from the start; after an
  // empty match the scan moves on by one character.
  std::vector<Match> matches(std::string_view utf8) const;
  // Every match replaced by `replacement`, where "$1" names a group.
  std::string replacingMatches(std::string_view utf8, std::string_view replacement) const;
  // True when the whole text is one match.
  bool matchesWhole(std::string_view utf8) const;

  // The pattern as RE2 reads it (the class escapes spelled out).
  static std::optional<std::string> translated(std::string_view pattern);

 private:
  struct Impl;
  explicit LinearRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace foundation
