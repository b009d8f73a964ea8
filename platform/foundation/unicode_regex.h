#pragma once
// UnicodeRegex: ICU regular expressions over UTF-8 text, with the platform's
// pattern syntax (the same engine, so patterns carry over as written).
// Immutable once compiled and safe to share between threads; each call makes
// its own matcher. Offsets are UTF-8 byte offsets into the text given;
// invalid UTF-8 must be repaired first (see unicode.h).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

class UnicodeRegex {
 public:
  enum class Options { none, caseInsensitive };

  struct Match {
    size_t begin;  // byte offsets, [begin, end)
    size_t end;
  };

  // Absent when the pattern does not compile.
  static std::optional<UnicodeRegex> compile(std::string_view pattern, Options options = Options::none);

  ~UnicodeRegex();
  UnicodeRegex(UnicodeRegex&&) noexcept;
  UnicodeRegex& operator=(UnicodeRegex&&) noexcept;

  // All non-overlapping matches, scanning from the start.
  std::vector<Match> matches(std::string_view utf8) const;
  // Every match replaced by `replacement`, where "$1" names a capture group.
  std::string replacingMatches(std::string_view utf8, std::string_view replacement) const;
  // True when the whole text is one match.
  bool matchesWhole(std::string_view utf8) const;

 private:
  struct Impl;
  explicit UnicodeRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace foundation
