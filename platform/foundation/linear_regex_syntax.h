#pragma once
// How LinearRegex reads a pattern written for ICU into RE2 programs that
// find what ICU's finds (linear_regex.h says what is kept and what is
// refused). Internal to LinearRegex; pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::linear_regex_syntax {

// How a "$" is spelled for RE2, which has no look-ahead to say "before a
// line end that ends the text": it may take that line end into a group of
// its own, which the match gives back.
enum class Dollar {
  final,  // nothing can follow it: the match ends before the line end
  tail,   // only a closing "\s*$" can, which takes the line end itself
};

struct HiddenGroup {
  int group;  // RE2's group number
  Dollar dollar;
};

struct Program {
  std::string pattern;              // as RE2 reads it
  std::vector<HiddenGroup> hidden;  // the groups a "$" takes a line end into
};

// For finding and for whole-text matching, each for texts ending with CR LF
// and for all others (a "$" can come before a CR LF, never between its two).
// Without a "$" the four are one.
struct Programs {
  Program find;
  Program whole;
  Program findCrLf;
  Program wholeCrLf;
  bool hasDollar = false;
};

// Absent when RE2 cannot read the pattern as ICU does.
std::optional<Programs> spelled(std::string_view pattern, bool caseInsensitive);

}  // namespace foundation::linear_regex_syntax
