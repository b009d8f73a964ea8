#pragma once
// LinearRegex: regular expressions over UTF-8 text that run in time linear
// in the text, whatever it holds (RE2's automata; no backtracking), for
// patterns that read text from outside. A pattern is written as for ICU and
// finds what ICU's finds; what RE2 cannot read as ICU does is refused at
// compile time, never given another meaning:
//
// - Kept as ICU means them: the class escapes \d, \s, \w, their negations
//   and \p{...}, inside classes too, spelled out from ICU's own tables (\s is
//   White_Space: tab to carriage return, U+0085 and \p{Z}; \w is alphabetic,
//   mark, decimal digit, connector, U+200C and U+200D); "." is any character
//   but a line end (LF, VT, FF, CR, U+0085, U+2028, U+2029); "^" is the start
//   of the text; "$" is its end or the place before a line end that ends it
//   (a CR LF whole, never between its two); case-insensitive matching folds
//   one character against one.
// - Refused: look-arounds, back references, word boundaries (\b, \B), atomic
//   groups, possessive quantifiers and comments, which need backtracking;
//   \v, \h, \R, \X, \Z, \N, \0 and other letter escapes, nested sets, set
//   operations and POSIX names inside a class, and inline flags other than
//   i, which RE2 reads otherwise or not at all; a "$" after which anything
//   could come but the end of the pattern, a closing "\s*$" or another round
//   of a group that cannot begin with a line end (RE2 has no look-ahead to
//   leave the line end to what follows); a group repeated although it can
//   match empty; and, case-insensitive, a run of literals that ICU
//   compares by full case folding: one holding a character that folds to
//   several (ß, ﬁ, İ) or the folding of one ("ss", "fi").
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
