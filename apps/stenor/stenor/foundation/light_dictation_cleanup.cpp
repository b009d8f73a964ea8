#include "stenor/foundation/light_dictation_cleanup.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "foundation/text_trimming.h"
#include "foundation/unicode.h"
#include "foundation/linear_regex.h"

namespace stenor {
namespace {

// The spans and fillers are found in one scan, linear in the text. At each
// place, in this order: a code span in backticks, straight double quotes,
// curly double quotes (neither quote span crosses a line end), single quotes
// not touching a letter, digit or underscore on the outside, then a filler
// (u+m+, u+h+, e+r+m+, any case) that touches no letter, digit, underscore
// or hyphen, with the punctuation and blanks after it. Protected spans come
// first so that a filler inside one is consumed with it. A pattern engine
// would try a curly quote that never closes again from every later quote.
struct Span {
  size_t begin;
  size_t end;
  bool isProtected;
};

UChar32 scalarAt(std::string_view text, size_t at) {
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

UChar32 scalarBefore(std::string_view text, size_t at) {
  if (at == 0) return U_SENTINEL;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  return c;
}

bool isWordScalar(UChar32 c, bool hyphenToo) {
  if (c == U_SENTINEL) return false;
  if (c == '_' || (hyphenToo && c == '-')) return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Where the next `target` (or line end) begins at or after a place, for
// places that only move forward: each byte is looked at once at most, so
// every try of a span costs nothing more.
class NextStop {
 public:
  NextStop(std::string_view text, std::string_view target, bool stopAtLineEnd)
      : text_(text), target_(target), stopAtLineEnd_(stopAtLineEnd) {}

  // npos when there is none.
  size_t operator()(size_t from) {
    if (!found_ || (stop_ != std::string_view::npos && stop_ < from)) {
      stop_ = std::string_view::npos;
      for (size_t i = from; i < text_.size(); ++i) {
        if ((stopAtLineEnd_ && text_[i] == '\n') || text_.substr(i).starts_with(target_)) {
          stop_ = i;
          break;
        }
      }
      found_ = true;
    }
    return stop_;
  }

 private:
  std::string_view text_;
  std::string_view target_;
  bool stopAtLineEnd_;
  bool found_ = false;
  size_t stop_ = std::string_view::npos;
};

size_t runOf(std::string_view text, size_t at, char lower) {
  const char upper = static_cast<char>(lower - 'a' + 'A');
  while (at < text.size() && (text[at] == lower || text[at] == upper)) ++at;
  return at;
}

// The end of a filler starting at `at`, or npos.
size_t fillerEnd(std::string_view text, size_t at) {
  size_t end = std::string_view::npos;
  const auto runs = [&](std::initializer_list<char> letters) {
    size_t i = at;
    for (char letter : letters) {
      const size_t next = runOf(text, i, letter);
      if (next == i) return std::string_view::npos;
      i = next;
    }
    return i;
  };
  for (const auto& letters : {std::initializer_list<char>{'u', 'm'}, {'u', 'h'}, {'e', 'r', 'm'}}) {
    const size_t i = runs(letters);
    // Giving letters back cannot help: the next one would be a letter too.
    if (i != std::string_view::npos && (i == text.size() || !isWordScalar(scalarAt(text, i), true))) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return end;
  while (end < text.size() && std::string_view(",.!?;:").find(text[end]) != std::string_view::npos) ++end;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return end;
}

std::vector<Span> spansAndFillers(std::string_view text) {
  NextStop backtick(text, "`", false);
  NextStop straight(text, "\"", true);
  NextStop curly(text, "\u201D", true);
  NextStop single(text, "'", true);
  constexpr std::string_view kOpenCurly = "\u201C";
  std::vector<Span> out;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    size_t close = std::string_view::npos;
    if (c == '`') {
      close = backtick(at + 1);
      if (close != std::string_view::npos) close += 1;
    } else if (c == '"') {
      close = straight(at + 1);
      close = close != std::string_view::npos && text[close] == '"' ? close + 1 : std::string_view::npos;
    } else if (text.substr(at).starts_with(kOpenCurly)) {
      close = curly(at + kOpenCurly.size());
      close = close != std::string_view::npos && text[close] != '\n' ? close + 3 : std::string_view::npos;
    } else if (c == '\'' && !isWordScalar(scalarBefore(text, at), false)) {
      close = single(at + 1);
      if (close != std::string_view::npos && text[close] == '\'' &&
          (close + 1 == text.size() || !isWordScalar(scalarAt(text, close + 1), false))) {
        close += 1;
      } else {
        close = std::string_view::npos;
      }
    }
    if (close != std::string_view::npos) {
      out.push_back({at, close, true});
      at = close;
      continue;
    }
    if (!isWordScalar(scalarBefore(text, at), true)) {
      const size_t end = fillerEnd(text, at);
      if (end != std::string_view::npos) {
        out.push_back({at, end, false});
        at = end;
        continue;
      }
    }
    at += std::max<size_t>(1, static_cast<size_t>(U8_LENGTH(scalarAt(text, at))));
  }
  return out;
}

}  // namespace

std::string LightDictationCleanup::apply(std::string_view input) {
  const std::string repaired = foundation::repairUTF8(input);
  // Built front to back without the fillers: erasing them in place would
  // move the whole tail once for every filler.
  std::string text;
  text.reserve(repaired.size());
  size_t copied = 0;
  for (const Span& span : spansAndFillers(repaired)) {
    if (span.isProtected) continue;  // kept: copied with the text after it
    text.append(repaired, copied, span.begin - copied);
    copied = span.end;
  }
  text.append(repaired, copied);
  // Linear: a backtracking search would rescan a long run of blanks with no
  // mark after it from each of its blanks.
  static const auto spaceBeforePunctuation = foundation::LinearRegex::compile("[ \\t]+([,.!?;:])");
  static const auto repeatedSpaces = foundation::LinearRegex::compile("[ \\t]{2,}");
  text = spaceBeforePunctuation->replacingMatches(text, "$1");
  text = repeatedSpaces->replacingMatches(text, " ");
  return foundation::trimmingWhitespaceAndNewlines(text);
}

}  // namespace stenor
