/*
 * Compiles a pattern into RE2 programs and reports matches as byte ranges of the UTF-8 text.
 * compile() has the pattern respelled for RE2 and builds one program for finding and one for
 * whole-text matching, plus a second pair for texts ending in "\r\n" when the pattern has a "$".
 * The respelling may add hidden groups, which matches() leaves out of its results and uses to
 * correct the ranges. replacingMatches() builds on matches(), while matchesWhole() uses its own
 * program.
 */
#include "foundation/linear_regex.h"

#include <re2/re2.h>

#include <algorithm>

#include "foundation/linear_regex_syntax.h"

namespace foundation {

using linear_regex_syntax::Dollar;
using linear_regex_syntax::HiddenGroup;

namespace {

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so a
// scan always moves on).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Returns null when RE2 refuses the pattern; logging is off, so the caller's check is what reports
// the refusal.
std::unique_ptr<RE2> program(const std::string& spelled, LinearRegex::Options options) {
  RE2::Options settings;
  settings.set_encoding(RE2::Options::EncodingUTF8);
  settings.set_case_sensitive(options != LinearRegex::Options::caseInsensitive);
  settings.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(spelled, settings);
  return compiled->ok() ? std::move(compiled) : nullptr;
}

// A "$" that took the final line end into its group gives it back: to what
// the pattern ends with, or to the closing "\s*" that takes it after.
void giveBackLineEnd(const std::vector<HiddenGroup>& hidden, const std::vector<re2::StringPiece>& found,
                     const char* text, LinearRegex::Match& match) {
  for (const HiddenGroup& dollar : hidden) {
    const re2::StringPiece& piece = found[size_t(dollar.group)];
    // Null data means that this "$" took no part in the match, unlike an empty piece, which still
    // has a position.
    if (piece.data() == nullptr) continue;
    const size_t before = static_cast<size_t>(piece.data() - text);
    // With the line end starting at byte 2, a group covering 0 to 3 shrinks to 0 to 2, and one
    // lying wholly before it is unchanged.
    for (auto& group : match.groups)
      if (group) *group = LinearRegex::Range{std::min(group->begin, before), std::min(group->end, before)};
    if (dollar.dollar == Dollar::final) match.end = std::min(match.end, before);
  }
}

}  // namespace

// Up to four programs (see linear_regex_syntax.h); without a "$", only the
// first pair.
struct LinearRegex::Impl {
  struct Programs {
    std::unique_ptr<RE2> find;
    std::unique_ptr<RE2> whole;
  };
  Programs others;
  Programs crLf;
  std::vector<HiddenGroup> hidden;  // the same in both finding programs

  // An empty crLf pair marks a pattern without "$", for which the ending of the text makes no
  // difference.
  const Programs& programsFor(std::string_view text) const {
    return crLf.find && text.ends_with("\r\n") ? crLf : others;
  }
};

std::optional<std::string> LinearRegex::translated(std::string_view pattern) {
  const auto programs = linear_regex_syntax::spelled(pattern, false);
  if (!programs) return std::nullopt;
  return programs->find.pattern;
}

LinearRegex::LinearRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as destroying a unique_ptr to it requires.
LinearRegex::~LinearRegex() = default;
LinearRegex::LinearRegex(LinearRegex&&) noexcept = default;
LinearRegex& LinearRegex::operator=(LinearRegex&&) noexcept = default;

// Gives nullopt if the respelling fails or RE2 refuses any of the programs, so an object that
// exists has each program it will use.
std::optional<LinearRegex> LinearRegex::compile(std::string_view pattern, Options options) {
  const auto spelled = linear_regex_syntax::spelled(pattern, options == Options::caseInsensitive);
  if (!spelled) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->hidden = spelled->find.hidden;
  impl->others = {program(spelled->find.pattern, options), program(spelled->whole.pattern, options)};
  if (!impl->others.find || !impl->others.whole) return std::nullopt;
  if (spelled->hasDollar) {
    impl->crLf = {program(spelled->findCrLf.pattern, options), program(spelled->wholeCrLf.pattern, options)};
    if (!impl->crLf.find || !impl->crLf.whole) return std::nullopt;
  }
  return LinearRegex(std::move(impl));
}

// RE2 counts the hidden groups too: three capturing groups with one hidden make two for the
// caller.
int LinearRegex::groupCount() const {
  return impl_->others.find->NumberOfCapturingGroups() - int(impl_->hidden.size());
}

std::vector<LinearRegex::Match> LinearRegex::matches(std::string_view utf8) const {
  const RE2& pattern = *impl_->programsFor(utf8).find;
  const int groups = pattern.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
  std::vector<bool> isHidden(static_cast<size_t>(groups) + 1, false);
  for (const HiddenGroup& hidden : impl_->hidden) isHidden[size_t(hidden.group)] = true;
  const re2::StringPiece text(utf8.data(), utf8.size());
  std::vector<Match> out;
  size_t at = 0;
  // Position size() is still searched, since a pattern may match the empty text at the very end.
  while (at <= utf8.size()) {
    // The whole text is passed with a start offset rather than a cut-off tail, so "^" and word
    // boundaries see the characters before `at`.
    if (!pattern.Match(text, at, utf8.size(), RE2::UNANCHORED, found.data(), groups + 1)) break;
    Match match;
    match.begin = static_cast<size_t>(found[0].data() - utf8.data());
    match.end = match.begin + found[0].size();
    for (int g = 1; g <= groups; ++g) {
      const re2::StringPiece& piece = found[static_cast<size_t>(g)];
      // Skipping hidden groups closes the gaps, so groups[n - 1] is the pattern's own group n. A
      // group that took no part still gets an entry, to keep that numbering.
      if (isHidden[size_t(g)]) continue;
      if (piece.data() == nullptr) {
        match.groups.push_back(std::nullopt);
      } else {
        const size_t begin = static_cast<size_t>(piece.data() - utf8.data());
        match.groups.push_back(Range{begin, begin + piece.size()});
      }
    }
    // Must come before `at` is set, so that the next search starts at the corrected end.
    giveBackLineEnd(impl_->hidden, found, utf8.data(), match);
    at = match.end;
    // After an empty match the search moves on by a whole character, or it would find the same
    // place forever. On "ab", "a*" gives 0 to 1, then empty matches at 1 and 2; the one at the end
    // stops the loop before utf8[at] is read.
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
      // One digit is read, so "$12" means group 1 followed by "2". A group that is absent or did
      // not match adds nothing, and a "$" without a digit is copied as it is.
      if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        const int group = replacement[++i] - '0';
        if (group == 0) {
          out.append(utf8.substr(match.begin, match.end - match.begin));
        } else if (size_t(group) <= match.groups.size() && match.groups[size_t(group) - 1]) {
          const Range& range = *match.groups[size_t(group) - 1];
          out.append(utf8.substr(range.begin, range.end - range.begin));
        }
      } else if (c == '\\' && i + 1 < replacement.size()) {
        // A backslash makes the next character literal, so "\$1" yields "$1"; a backslash at the
        // very end is copied.
        out += replacement[++i];
      } else {
        out += c;
      }
    }
    last = match.end;
  }
  // Adds the text after the last match, or the whole text if there was none.
  out.append(utf8.substr(last));
  return out;
}

bool LinearRegex::matchesWhole(std::string_view utf8) const {
  return RE2::FullMatch(re2::StringPiece(utf8.data(), utf8.size()), *impl_->programsFor(utf8).whole);
}

}  // namespace foundation
