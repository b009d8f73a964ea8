#include "foundation/linear_regex_syntax.h"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace foundation::linear_regex_syntax {

namespace {

// ICU's line ends: "." matches none of them, and "$" may match before one
// that ends the text (or before a CR LF that does).
constexpr std::string_view kLineEndClass = "\\n\\x{0B}\\f\\r\\x{85}\\x{2028}\\x{2029}";
constexpr std::array<const char*, 7> kLineEnds = {"\n", "\x0B", "\f", "\r", "\u0085", "\u2028", "\u2029"};

std::string hexScalar(UChar32 c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  return "\\x{" + digits + "}";
}

// An ICU set as the inside of an RE2 class, its ranges spelled out, so that
// both engines read the same Unicode version. Absent for an empty set, which
// RE2 cannot spell.
std::optional<std::string> classBody(const icu::UnicodeSet& set) {
  icu::UnicodeSet scalars(set);
  scalars.remove(0xD800, 0xDFFF);  // RE2 reads scalars only
  if (scalars.isEmpty()) return std::nullopt;
  std::string out;
  for (int32_t r = 0; r < scalars.getRangeCount(); ++r) {
    const UChar32 first = scalars.getRangeStart(r);
    const UChar32 last = scalars.getRangeEnd(r);
    out += hexScalar(first);
    if (last != first) out += "-" + hexScalar(last);
  }
  return out;
}

std::optional<std::string> classBody(std::string_view icuSet, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(icu::StringPiece(icuSet.data(), int32_t(icuSet.size()))), status);
  if (U_FAILURE(status)) return std::nullopt;
  if (complement) set.complement();
  return classBody(set);
}

// The class escapes as ICU defines them (\d, \s, \w and their negations).
const std::string& escapeClassBody(char escape) {
  static const auto made = [](const char* set, bool complement) { return *classBody(set, complement); };
  static const std::string digit = made("[\\p{Nd}]", false), notDigit = made("[\\p{Nd}]", true);
  static const std::string space = made("[\\p{WhiteSpace}]", false), notSpace = made("[\\p{WhiteSpace}]", true);
  static const char* const kWord = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]";
  static const std::string word = made(kWord, false), notWord = made(kWord, true);
  switch (escape) {
    case 'd': return digit;
    case 'D': return notDigit;
    case 's': return space;
    case 'S': return notSpace;
    case 'w': return word;
    default: return notWord;
  }
}

// The characters whose full case folding is more than one character (ß is
// "ss"), and those foldings: ICU's case-insensitive literals compare full
// foldings, RE2 only single characters.
struct MultipleFoldings {
  std::set<UChar32> characters;
  std::vector<icu::UnicodeString> foldings;
};

const MultipleFoldings& multipleFoldings() {
  static const MultipleFoldings made = [] {
    MultipleFoldings out;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeSet changing(icu::UnicodeString(u"[\\p{Changes_When_Casefolded}]"), status);
    for (int32_t r = 0; U_SUCCESS(status) && r < changing.getRangeCount(); ++r)
      for (UChar32 c = changing.getRangeStart(r); c <= changing.getRangeEnd(r); ++c) {
        icu::UnicodeString folded(c);
        folded.foldCase();
        if (folded.countChar32() > 1) {
          out.characters.insert(c);
          out.foldings.push_back(folded);
        }
      }
    return out;
  }();
  return made;
}

enum class Kind { atom, literal, assertion, flags, dollar, open, close, bar, quantifier };

struct Token {
  Kind kind;
  std::string text;           // as RE2 reads it (a "$" is spelled per program)
  UChar32 scalar = 0;         // literal
  bool takesLineEnd = false;  // atom or literal: can match a line end
  bool isSpace = false;       // atom: \s
  bool capturing = false;     // open
  bool repeats = false;       // quantifier: may take its operand more than once
  bool optional = false;      // quantifier: may take its operand no times
  bool lazy = false;          // quantifier
};

bool classTakesLineEnd(const std::string& spelled) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 atom(spelled, options);
  for (const char* end : kLineEnds)
    if (atom.ok() && RE2::FullMatch(end, atom)) return true;
  return false;
}

Token atomToken(std::string spelled, bool isSpace = false) {
  Token token{Kind::atom, std::move(spelled)};
  token.takesLineEnd = classTakesLineEnd(token.text);
  token.isSpace = isSpace;
  return token;
}

// A literal as RE2 reads it: marks escaped, controls by number.
std::string literalText(UChar32 c) {
  if (c < 0x20 || c == 0x7F) return hexScalar(c);
  if (c < 0x80) {
    const char ascii = char(c);
    const bool mark = std::string_view("\\^$.|?*+()[]{}").find(ascii) != std::string_view::npos;
    return mark ? std::string{'\\', ascii} : std::string(1, ascii);
  }
  std::string out;
  icu::UnicodeString(c).toUTF8String(out);
  return out;
}

Token literalToken(UChar32 c) {
  constexpr std::array<UChar32, 7> kLineEndScalars = {0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029};
  Token token{Kind::literal, literalText(c), c};
  token.takesLineEnd = std::find(kLineEndScalars.begin(), kLineEndScalars.end(), c) != kLineEndScalars.end();
  return token;
}

// Reads an ICU pattern into tokens, refusing what RE2 would read otherwise.
class Reader {
 public:
  explicit Reader(std::string_view pattern) : p_(pattern) {}

  std::optional<std::vector<Token>> read() {
    while (i_ < p_.size() && ok_) readOne();
    if (!ok_ || depth_ != 0) return std::nullopt;
    return std::move(tokens_);
  }
  bool setsCaseInsensitive() const { return setsCaseInsensitive_; }

 private:
  char peek(size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : '\0'; }
  void refuse() { ok_ = false; }

  void readOne() {
    const char c = p_[i_];
    switch (c) {
      case '\\': return readEscape();
      case '[': return readClass();
      case '.': ++i_; tokens_.push_back(atomToken("[^" + std::string(kLineEndClass) + "]")); return;
      case '$': ++i_; tokens_.push_back({Kind::dollar}); return;
      case '^': ++i_; tokens_.push_back({Kind::assertion, "^"}); return;
      case '(': ++depth_; return readOpen();
      case ')':
        ++i_;
        if (depth_-- == 0) return refuse();
        tokens_.push_back({Kind::close, ")"});
        return;
      case '|': ++i_; tokens_.push_back({Kind::bar, "|"}); return;
      case '*': case '+': case '?': case '{': return readQuantifier();
      default: {
        const std::optional<UChar32> scalar = nextScalar();
        if (scalar) tokens_.push_back(literalToken(*scalar));
      }
    }
  }

  std::optional<UChar32> nextScalar() {
    UChar32 c;
    int32_t at = int32_t(i_);
    U8_NEXT(p_.data(), at, int32_t(p_.size()), c);
    if (c < 0) {
      refuse();
      return std::nullopt;
    }
    i_ = size_t(at);
    return c;
  }

  // \uhhhh, \Uhhhhhhhh, \xhh or \x{h...}, after the letter.
  std::optional<UChar32> readHexScalar(char letter) {
    size_t digits = letter == 'u' ? 4 : letter == 'U' ? 8 : 2;
    bool braced = letter == 'x' && peek() == '{';
    if (braced) ++i_;
    UChar32 value = 0;
    size_t read = 0;
    while ((braced || read < digits) && std::isxdigit(static_cast<unsigned char>(peek())) && value <= 0x10FFFF) {
      const char d = p_[i_++];
      value = value * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
      ++read;
    }
    if (braced && peek() == '}') {
      ++i_;
    } else if (braced || read != digits) {
      refuse();
    }
    if (read == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) refuse();
    return ok_ ? std::optional<UChar32>(value) : std::nullopt;
  }

  // \p{Name}, \pL and their negations, after the letter.
  std::optional<std::string> readProperty(bool negated) {
    std::string name;
    if (peek() == '{') {
      const size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return std::nullopt;
      name = std::string(p_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(peek()))) {
      name = std::string(1, p_[i_++]);
    } else {
      return std::nullopt;
    }
    return classBody("[\\p{" + name + "}]", negated);
  }

  // What an escape means inside and outside a class alike; absent (without
  // refusing) when it is not one of those.
  std::optional<std::string> readSharedEscape(char e, bool inClass, UChar32* literal) {
    switch (e) {
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
        return inClass ? escapeClassBody(e) : "[" + escapeClassBody(e) + "]";
      case 'p': case 'P': {
        const auto body = readProperty(e == 'P');
        if (!body) refuse();
        return body ? std::optional<std::string>(inClass ? *body : "[" + *body + "]") : std::nullopt;
      }
      case 'u': case 'U': case 'x': {
        const auto scalar = readHexScalar(e);
        if (scalar) *literal = *scalar;
        return scalar ? std::optional<std::string>(hexScalar(*scalar)) : std::nullopt;
      }
      case 't': *literal = '\t'; return hexScalar('\t');
      case 'n': *literal = '\n'; return hexScalar('\n');
      case 'f': *literal = '\f'; return hexScalar('\f');
      case 'r': *literal = '\r'; return hexScalar('\r');
      case 'a': *literal = 0x07; return hexScalar(0x07);
      case 'e': *literal = 0x1B; return hexScalar(0x1B);
      default:
        // Any other letter or digit means something else in one of the two
        // engines, or only in one (\b, \v, \h, \Z, \X, \R, \N, back
        // references, octal); any other mark is itself.
        if (std::isalnum(static_cast<unsigned char>(e))) {
          refuse();
          return std::nullopt;
        }
        *literal = static_cast<unsigned char>(e);
        return hexScalar(*literal);
    }
  }

  void readEscape() {
    if (i_ + 1 >= p_.size()) return refuse();
    const char e = p_[i_ + 1];
    i_ += 2;
    if (e == 'A' || e == 'z') return tokens_.push_back({Kind::assertion, std::string("\\") + e});
    if (e == 'Q') {
      const size_t end = p_.find("\\E", i_);
      const size_t stop = end == std::string_view::npos ? p_.size() : end;
      while (i_ < stop && ok_)
        if (const auto scalar = nextScalar()) tokens_.push_back(literalToken(*scalar));
      i_ = end == std::string_view::npos ? stop : stop + 2;
      return;
    }
    UChar32 literal = -1;
    std::optional<std::string> spelled = readSharedEscape(e, false, &literal);
    if (!spelled) return;
    if (literal >= 0) return tokens_.push_back(literalToken(literal));
    tokens_.push_back(atomToken(std::move(*spelled), e == 's'));
  }

  void readClass() {
    std::string out = "[";
    ++i_;
    if (peek() == '^') out += p_[i_++];
    if (peek() == ']') {  // first in the class, a member
      out += "\\]";
      ++i_;
    }
    while (ok_) {
      if (i_ >= p_.size()) return refuse();
      const char c = p_[i_];
      // Nested sets, POSIX names and set operations are ICU's alone.
      if (c == '[' || (c == '&' && peek(1) == '&') || (c == '-' && peek(1) == '-')) return refuse();
      if (c == ']') {
        ++i_;
        return tokens_.push_back(atomToken(out + "]"));
      }
      if (c == '\\') {
        if (i_ + 1 >= p_.size()) return refuse();
        const char e = p_[i_ + 1];
        i_ += 2;
        UChar32 literal = -1;
        if (const auto spelled = readSharedEscape(e, true, &literal)) out += *spelled;
        continue;
      }
      const size_t from = i_;
      if (nextScalar()) out += p_.substr(from, i_ - from);
    }
  }

  void readOpen() {
    if (peek(1) != '?') {
      ++i_;
      Token open{Kind::open, "("};
      open.capturing = true;
      return tokens_.push_back(open);
    }
    const char kind = peek(2);
    if (kind == ':') {
      i_ += 3;
      return tokens_.push_back({Kind::open, "(?:"});
    }
    if (kind == '<' && peek(3) != '=' && peek(3) != '!') {
      const size_t close = p_.find('>', i_);
      if (close == std::string_view::npos) return refuse();
      Token open{Kind::open, "(?P<" + std::string(p_.substr(i_ + 3, close - i_ - 3)) + ">"};
      open.capturing = true;
      i_ = close + 1;
      return tokens_.push_back(open);
    }
    // Only the letter case flag means the same in both engines; look-arounds,
    // atomic groups and comments are ICU's alone.
    size_t at = i_ + 2;
    while (at < p_.size() && (p_[at] == 'i' || p_[at] == '-')) {
      setsCaseInsensitive_ = setsCaseInsensitive_ || p_[at] == 'i';
      ++at;
    }
    if (at == i_ + 2 || at >= p_.size() || (p_[at] != ')' && p_[at] != ':')) return refuse();
    const std::string text(p_.substr(i_, at + 1 - i_));
    i_ = at + 1;
    if (p_[at] == ')') --depth_;  // a flag setting opens no group
    tokens_.push_back({p_[at] == ')' ? Kind::flags : Kind::open, text});
  }

  void readQuantifier() {
    const Kind before = tokens_.empty() ? Kind::bar : tokens_.back().kind;
    if (before != Kind::atom && before != Kind::literal && before != Kind::close) return refuse();
    Token q{Kind::quantifier};
    const char c = p_[i_];
    if (c == '{') {
      const size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return refuse();
      const std::string_view inside = p_.substr(i_ + 1, close - i_ - 1);
      const size_t comma = inside.find(',');
      const std::string_view low = inside.substr(0, comma);
      const std::string_view high = comma == std::string_view::npos ? low : inside.substr(comma + 1);
      const auto digitsOnly = [](std::string_view s) {
        return s.find_first_not_of("0123456789") == std::string_view::npos;
      };
      if (low.empty() || !digitsOnly(low) || !digitsOnly(high) || low.size() > 4 || high.size() > 4) return refuse();
      q.optional = std::stoi(std::string(low)) == 0;
      q.repeats = high.empty() || std::stoi(std::string(high)) > 1;
      q.text = std::string(p_.substr(i_, close + 1 - i_));
      i_ = close + 1;
    } else {
      q.optional = c != '+';
      q.repeats = c != '?';
      q.text = std::string(1, c);
      ++i_;
    }
    if (peek() == '+') return refuse();  // possessive: ICU's alone
    if (peek() == '?') {
      q.lazy = true;
      q.text += p_[i_++];
    }
    tokens_.push_back(q);
  }

  std::string_view p_;
  size_t i_ = 0;
  bool ok_ = true;
  bool setsCaseInsensitive_ = false;
  size_t depth_ = 0;  // open groups
  std::vector<Token> tokens_;
};

// A case-insensitive run of literals that ICU compares by full folding
// (holding ß, or "ss" which ß folds to) would match what RE2's does not.
bool foldsAlike(const std::vector<Token>& tokens) {
  const MultipleFoldings& multiple = multipleFoldings();
  icu::UnicodeString run;
  const auto check = [&] {
    run.foldCase();
    for (const icu::UnicodeString& folding : multiple.foldings)
      if (run.indexOf(folding) >= 0) return false;
    run.remove();
    return true;
  };
  for (const Token& token : tokens) {
    if (token.kind == Kind::literal) {
      if (multiple.characters.contains(token.scalar)) return false;
      run.append(token.scalar);
    } else if (token.kind != Kind::quantifier && !check()) {
      return false;
    }
  }
  return check();
}

class DollarAnalysis {
 public:
  explicit DollarAnalysis(const std::vector<Token>& tokens)
      : t_(tokens), close_(tokens.size(), tokens.size()), open_(tokens.size(), tokens.size()) {
    std::vector<size_t> stack;
    enclosing_.assign(tokens.size(), tokens.size());
    for (size_t k = 0; k < tokens.size(); ++k) {
      if (!stack.empty()) enclosing_[k] = stack.back();
      if (tokens[k].kind == Kind::open) stack.push_back(k);
      if (tokens[k].kind == Kind::close && !stack.empty()) {
        close_[stack.back()] = k;
        open_[k] = stack.back();
        stack.pop_back();
      }
    }
  }

  // A group repeated although it can match empty: the engines part on what
  // an empty round leaves.
  bool repeatsAnEmptyGroup() const {
    for (size_t j = 0; j + 1 < t_.size(); ++j)
      if (t_[j].kind == Kind::close && t_[j + 1].kind == Kind::quantifier && t_[j + 1].repeats &&
          matchesEmpty(open_[j] + 1, j))
        return true;
    return false;
  }

  // Absent when ICU's meaning cannot be kept.
  std::optional<Dollar> classify(size_t k) const {
    for (size_t j = k + 1;;) {
      if (j >= t_.size()) return Dollar::final;
      const Token& token = t_[j];
      if (token.kind == Kind::dollar || token.kind == Kind::flags) {
        ++j;
      } else if (token.kind == Kind::close) {
        const bool quantified = j + 1 < t_.size() && t_[j + 1].kind == Kind::quantifier;
        // Going round again from the end: nothing of the group may take the line end.
        if (quantified && t_[j + 1].repeats && mayStartWithLineEnd(open_[j] + 1, j)) return std::nullopt;
        j += quantified ? 2 : 1;
      } else if (token.kind == Kind::bar) {
        j = enclosing_[j] < t_.size() ? close_[enclosing_[j]] : t_.size();
      } else {
        const bool closingSpaces = enclosing_[j] == t_.size() && j + 3 == t_.size() && token.isSpace &&
                                   t_[j + 1].kind == Kind::quantifier && t_[j + 1].optional &&
                                   t_[j + 1].repeats && !t_[j + 1].lazy && t_[j + 2].kind == Kind::dollar;
        if (closingSpaces) return Dollar::tail;
        return std::nullopt;
      }
    }
  }

 private:
  // Whether some branch of tokens [from, to) can take a line end before
  // anything that cannot be passed over empty.
  bool mayStartWithLineEnd(size_t from, size_t to) const {
    bool passable = true;  // the current branch so far matches empty
    for (size_t k = from; k < to; ++k) {
      const Token& token = t_[k];
      if (token.kind == Kind::bar) {
        passable = true;
        continue;
      }
      if (!passable) continue;
      if (token.kind == Kind::atom || token.kind == Kind::literal || token.kind == Kind::open) {
        const size_t end = token.kind == Kind::open ? close_[k] : k;
        if (token.kind == Kind::open ? mayStartWithLineEnd(k + 1, end) : token.takesLineEnd) return true;
        const bool quantified = end + 1 < to && t_[end + 1].kind == Kind::quantifier;
        passable = (quantified && t_[end + 1].optional) || (token.kind == Kind::open && matchesEmpty(k + 1, end));
        k = quantified ? end + 1 : end;
      }
    }
    return false;
  }

  bool matchesEmpty(size_t from, size_t to) const {
    bool passable = true;
    for (size_t k = from; k < to; ++k) {
      const Token& token = t_[k];
      if (token.kind == Kind::bar) {
        if (passable) return true;
        passable = true;
        continue;
      }
      if (token.kind == Kind::atom || token.kind == Kind::literal || token.kind == Kind::open) {
        const size_t end = token.kind == Kind::open ? close_[k] : k;
        const bool quantified = end + 1 < to && t_[end + 1].kind == Kind::quantifier;
        const bool empty =
            (quantified && t_[end + 1].optional) || (token.kind == Kind::open && matchesEmpty(k + 1, end));
        passable = passable && empty;
        k = quantified ? end + 1 : end;
      }
    }
    return passable;
  }

  const std::vector<Token>& t_;
  std::vector<size_t> close_;      // of each open
  std::vector<size_t> open_;       // of each close
  std::vector<size_t> enclosing_;  // the innermost open around each token, or size()
};

struct Read {
  std::vector<Token> tokens;
  std::vector<std::optional<Dollar>> dollars;
};

std::optional<Read> readPattern(std::string_view pattern, bool caseInsensitiveOption) {
  Reader reader(pattern);
  std::optional<std::vector<Token>> tokens = reader.read();
  if (!tokens) return std::nullopt;
  const bool caseInsensitive = caseInsensitiveOption || reader.setsCaseInsensitive();
  if (caseInsensitive && !foldsAlike(*tokens)) return std::nullopt;
  Read out{std::move(*tokens), {}};
  const DollarAnalysis analysis(out.tokens);
  if (analysis.repeatsAnEmptyGroup()) return std::nullopt;
  for (size_t k = 0; k < out.tokens.size(); ++k) {
    out.dollars.push_back(std::nullopt);
    if (out.tokens[k].kind != Kind::dollar) continue;
    out.dollars.back() = analysis.classify(k);
    if (!out.dollars.back()) return std::nullopt;
  }
  return out;
}

// `lineEnd`: what a "$" before the end takes, "\r\n" or one line end.
Program spell(const std::vector<Token>& tokens, const std::vector<std::optional<Dollar>>& dollars,
              std::string_view lineEnd, bool whole) {
  Program out;
  int group = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& token = tokens[k];
    if (token.kind != Kind::dollar) {
      group += token.capturing ? 1 : 0;
      out.pattern += token.text;
      continue;
    }
    // A final "$" never ends a whole-text match before the line end.
    if (whole && *dollars[k] == Dollar::final) {
      out.pattern += "\\z";
      continue;
    }
    out.hidden.push_back({++group, *dollars[k]});
    out.pattern += "(?:\\z|(" + std::string(lineEnd) + ")\\z)";
  }
  return out;
}

}  // namespace

std::optional<Programs> spelled(std::string_view pattern, bool caseInsensitive) {
  const std::optional<Read> read = readPattern(pattern, caseInsensitive);
  if (!read) return std::nullopt;
  const std::string oneLineEnd = "[" + std::string(kLineEndClass) + "]";
  Programs out;
  out.find = spell(read->tokens, read->dollars, oneLineEnd, false);
  out.whole = spell(read->tokens, read->dollars, oneLineEnd, true);
  out.findCrLf = spell(read->tokens, read->dollars, "\\r\\n", false);
  out.wholeCrLf = spell(read->tokens, read->dollars, "\\r\\n", true);
  out.hasDollar = !out.find.hidden.empty();
  return out;
}

}  // namespace foundation::linear_regex_syntax
