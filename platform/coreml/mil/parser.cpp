// Recursive-descent reader of the model.mil text (see syntax.h).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"

namespace coreml::mil {

namespace {

// Limit on how deeply blocks, types and literals may nest together, since the parser uses one
// stack frame or more per level. Depth 64 is still accepted and the 65th level is refused, so
// hostile or broken text ends in an error rather than a stack overflow.
constexpr int kMaxDepth = 64;

enum class TokenKind { end, identifier, number, string, punct, arrow };

// One unit of the text. For an integer both number and integer are filled, so a later reader may
// use either; for other numbers integer stays 0 and isInteger false. The position is that of the
// first character.
struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;  // identifier, string contents, punctuation
  double number = 0;
  int64_t integer = 0;
  bool isInteger = false;
  Position position;
};

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// An '@' may appear inside a name but cannot begin one.
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Skips white space and reads one token. At the end of the text it returns an end token without
  // moving, so calling it again gives the same answer.
  Token next() {
    skipSpace();
    Token t;
    t.position = position_;
    if (at_ >= text_.size()) return t;
    char c = text_[at_];
    if (c == '"') return lexString(t);
    // This test has to come before the number test below, because a '-' also starts a number and
    // "->" would then fail as a malformed one.
    if (c == '-' && peekChar(1) == '>') {
      advance(2);
      t.kind = TokenKind::arrow;
      t.text = "->";
      return t;
    }
    // A sign leads here whatever follows it, so "-inf" becomes a number token, while a plain "inf"
    // becomes an identifier that Parser::literal() recognises.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') return lexNumber(t);
    if (isIdentStart(c)) {
      size_t start = at_;
      while (at_ < text_.size() && isIdentChar(text_[at_])) advance(1);
      t.kind = TokenKind::identifier;
      t.text = std::string(text_.substr(start, at_ - start));
      return t;
    }
    if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
      advance(1);
      t.kind = TokenKind::punct;
      t.text = std::string(1, c);
      return t;
    }
    fail(t.position, std::string("unexpected character '") + (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "\\x" + std::to_string(int(static_cast<unsigned char>(c)))) + "'");
  }

  [[noreturn]] static void fail(Position p, const std::string& message) {
    throw MilError("model.mil:" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + message);
  }

 private:
  // Gives '\0' past the end, so callers can look ahead without a bounds check of their own.
  char peekChar(size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

  // Moves at_ and position_ together, which keeps the positions in error messages true; changing
  // at_ directly would break them. Columns count bytes from 1 after a newline, so a tab is one
  // column and a two-byte UTF-8 character is two.
  void advance(size_t n) {
    for (size_t k = 0; k < n && at_ < text_.size(); ++k, ++at_) {
      if (text_[at_] == '\n') {
        ++position_.line;
        position_.column = 1;
      } else {
        ++position_.column;
      }
    }
  }

  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) advance(1);
  }

  // Takes the token with its position already set to the opening quote. A missing closing quote is
  // reported there, while a bad character or escape is reported at its own place.
  Token lexString(Token t) {
    advance(1);
    std::string out;
    while (true) {
      if (at_ >= text_.size()) fail(t.position, "unterminated string");
      char c = text_[at_];
      if (c == '"') break;
      // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below
      // 0x20 and make non-ASCII text fail.
      if (static_cast<unsigned char>(c) < 0x20) fail(position_, "control character in string");
      if (c == '\\') {
        // A backslash as the last character gives '\0' here and is refused as an unsupported
        // escape.
        char e = peekChar(1);
        if (e == '"' || e == '\\') out += e;
        else if (e == 'n') out += '\n';
        else if (e == 't') out += '\t';
        else fail(position_, "unsupported escape in string");
        advance(2);
        continue;
      }
      out += c;
      advance(1);
    }
    advance(1);
    t.kind = TokenKind::string;
    t.text = std::move(out);
    return t;
  }

  // Reads the sign separately and hands from_chars the unsigned digits, because from_chars accepts
  // neither a leading '+' nor a "0x" prefix. A sign with nothing usable after it leaves no digits
  // and is malformed.
  Token lexNumber(Token t) {
    bool negative = false;
    if (text_[at_] == '-' || text_[at_] == '+') {
      negative = text_[at_] == '-';
      advance(1);
    }
    t.kind = TokenKind::number;
    if (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_]))) {
      size_t start = at_;
      while (at_ < text_.size() && isIdentChar(text_[at_])) advance(1);
      // Only signed words come this way, and case is ignored: "+INF" is positive infinity. The
      // sign of "-nan" is dropped.
      std::string word = lower(text_.substr(start, at_ - start));
      if (word == "inf") t.number = negative ? -HUGE_VAL : HUGE_VAL;
      else if (word == "nan") t.number = std::numeric_limits<double>::quiet_NaN();
      else fail(t.position, "malformed number");
      return t;
    }
    size_t start = at_;
    bool hex = peekChar(0) == '0' && (peekChar(1) == 'x' || peekChar(1) == 'X');
    if (hex) advance(2);
    size_t body = at_;
    while (at_ < text_.size()) {
      char c = text_[at_];
      bool ok = hex ? (std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'p' || c == 'P')
                    : (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E');
      // A sign belongs to the number only directly after an exponent mark, so "1e-5" is one token
      // but "3-4" is "3" and then "-4". Reading the previous character is within bounds, since the
      // loop cannot meet a sign before at least one character has been consumed.
      if (!ok && (c == '-' || c == '+')) {
        char prev = text_[at_ - 1];
        ok = hex ? (prev == 'p' || prev == 'P') : (prev == 'e' || prev == 'E');
      }
      if (!ok) break;
      advance(1);
    }
    std::string_view digits = text_.substr(body, at_ - body);
    if (digits.empty()) fail(t.position, "malformed number");
    // Hexadecimal text counts as floating point even without a point or exponent: "0x10" gives
    // number 16 with isInteger false, so it cannot serve as a dimension or a blob offset.
    bool integral = !hex && digits.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
      uint64_t magnitude = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) fail(t.position, "malformed integer");
      // The negative range reaches one further than the positive one: 9223372036854775808 is
      // refused, but with a minus sign it is accepted.
      if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1u : 0u))
        fail(t.position, "integer out of range");
      t.isInteger = true;
      // Negating while still unsigned avoids signed overflow for the smallest int64_t, whose
      // magnitude does not fit in a positive one.
      t.integer = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
      // The sign is applied to the double, so "-0" keeps number at -0.0 although integer is plain
      // 0.
      t.number = negative ? -double(magnitude) : double(magnitude);
      return t;
    }
    double value = 0;
    auto format = hex ? std::chars_format::hex : std::chars_format::general;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
    if ((r.ec != std::errc() && r.ec != std::errc::result_out_of_range) || r.ptr != digits.data() + digits.size())
      fail(t.position, "malformed number '" + std::string(text_.substr(start, at_ - start)) + "'");
    t.number = negative ? -value : value;
    return t;
  }

  std::string_view text_;
  size_t at_ = 0;
  Position position_;
};

class Parser {
 public:
  // Loads the first token, as the methods below expect current_ to hold the next unread token. A
  // bad first token therefore throws from the constructor.
  explicit Parser(std::string_view text) : lexer_(text) { current_ = lexer_.next(); }

  ProgramSyntax program() {
    ProgramSyntax p;
    expectIdentifier("program");
    expect("(");
    if (current_.kind != TokenKind::number) fail("expected a program version");
    p.version = std::to_string(current_.number);
    take();
    expect(")");
    if (is("[")) attributes();
    expect("{");
    while (isIdentifier("func")) p.functions.push_back(function());
    expect("}");
    if (current_.kind != TokenKind::end) fail("text after the end of the program");
    return p;
  }

 private:
  // Counts one level for as long as it lives, so leaving a method by any return restores the
  // count. If the limit is passed the destructor does not run, which is harmless as the error ends
  // the whole parse.
  struct DepthGuard {
    Parser& parser;
    explicit DepthGuard(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxDepth) parser.fail("nesting too deep");
    }
    ~DepthGuard() { --parser.depth_; }
  };

  // Reports the place of the token not yet taken. A check made after identifier() therefore points
  // just behind the name it rejects.
  [[noreturn]] void fail(const std::string& message) const { Lexer::fail(current_.position, message); }

  // Hands over the current token and reads the one after it, so a lexical error in the following
  // token surfaces here, before the caller sees the token it asked for.
  Token take() {
    Token t = std::move(current_);
    current_ = lexer_.next();
    return t;
  }
  bool is(std::string_view punct) const { return current_.kind == TokenKind::punct && current_.text == punct; }
  bool isIdentifier(std::string_view word) const {
    return current_.kind == TokenKind::identifier && current_.text == word;
  }
  void expect(std::string_view punct) {
    if (!is(punct)) fail("expected '" + std::string(punct) + "'" + found());
    take();
  }
  void expectIdentifier(std::string_view word) {
    if (!isIdentifier(word)) fail("expected '" + std::string(word) + "'" + found());
    take();
  }
  std::string found() const {
    switch (current_.kind) {
      case TokenKind::end: return ", found the end of the text";
      case TokenKind::identifier: case TokenKind::punct: return ", found '" + current_.text + "'";
      case TokenKind::string: return ", found a string";
      case TokenKind::number: return ", found a number";
      case TokenKind::arrow: return ", found '->'";
    }
    return "";
  }
  std::string identifier() {
    if (current_.kind != TokenKind::identifier) fail("expected a name" + found());
    return take().text;
  }

  // Reads a function from "func" to the closing ';'. The attributes come between the parameters
  // and the body, and the body block is given the position of the word "func".
  FunctionSyntax function() {
    FunctionSyntax f;
    f.position = current_.position;
    expectIdentifier("func");
    f.name = identifier();
    expect("<");
    f.opset = identifier();
    expect(">");
    f.parameters = parameterList();
    if (is("[")) f.attributes = attributes();
    f.body = blockBody(f.position);
    expect(";");
    return f;
  }

  std::vector<Declaration> parameterList() {
    std::vector<Declaration> params;
    expect("(");
    // An empty list is allowed, but once a declaration is read a comma must be followed by
    // another, so a trailing comma fails in type().
    if (!is(")")) {
      do {
        Declaration d;
        d.type = type();
        d.name = declaredName();
        params.push_back(std::move(d));
      } while (accept(","));
    }
    expect(")");
    return params;
  }

  bool accept(std::string_view punct) {
    if (!is(punct)) return false;
    take();
    return true;
  }

  // Refuses names that startsType() takes for a type. A value called fp16 could never be used: in
  // "x = fp16" the operand would be read as the start of a typed value, and a '(' would be
  // demanded after it.
  std::string declaredName() {
    std::string name = identifier();
    DType d;
    if (parseDType(name, d) || name == "tensor" || name == "state" || name == "list" || name == "tuple" ||
        name == "dict")
      fail("a value may not be named '" + name + "'");
    return name;
  }

  // "{ statements } -> (names)"
  BlockSyntax blockBody(Position position) {
    // Blocks recurse through statement(), so they count towards the depth too.
    DepthGuard guard(*this);
    BlockSyntax b;
    b.position = position;
    expect("{");
    while (!is("}")) {
      // Without this test the loop would still stop, but the message would speak of a missing
      // statement rather than an unterminated block.
      if (current_.kind == TokenKind::end) fail("unterminated block");
      b.statements.push_back(statement());
    }
    expect("}");
    if (current_.kind != TokenKind::arrow) fail("expected '->'" + found());
    take();
    expect("(");
    if (!is(")")) {
      do b.outputs.push_back(identifier());
      while (accept(","));
    }
    expect(")");
    return b;
  }

  // Reads one operation with its outputs, arguments, attributes and nested blocks. A single token
  // of lookahead decides the form: a type word means outputs come first, anything else is the
  // operation's name.
  Statement statement() {
    Statement s;
    s.position = current_.position;
    // Either "TYPE name, ... = op(...)" or "op(...)" (write_state).
    if (current_.kind != TokenKind::identifier) fail("expected a statement" + found());
    if (!startsType()) {
      s.op = identifier();
    } else {
      // Outputs repeat their type, as in "fp32 a, fp32 b = split(...)"; the comma separates whole
      // declarations.
      do {
        Declaration d;
        d.type = type();
        d.name = declaredName();
        s.outputs.push_back(std::move(d));
      } while (accept(","));
      expect("=");
      s.op = identifier();
    }
    expect("(");
    if (!is(")")) {
      do {
        std::string key = identifier();
        expect("=");
        // Arguments stay in the order of the text, and a key that occurs twice is stored twice.
        s.arguments.emplace_back(std::move(key), binding());
      } while (accept(","));
    }
    expect(")");
    if (is("[")) s.attributes = attributes();
    // Blocks follow one another without a separator until the ';'. Their parameter list is
    // optional, so either bracket can open one, and the position is taken before the parameters
    // are read.
    while (is("(") || is("{")) {
      BlockSyntax b;
      Position p = current_.position;
      std::vector<Declaration> params;
      if (is("(")) params = parameterList();
      b = blockBody(p);
      b.parameters = std::move(params);
      s.blocks.push_back(std::move(b));
    }
    expect(";");
    return s;
  }

  // Must accept the same words as type() and declaredName(). A type word added to one of them and
  // not the others would make a declaration read as an operation name, or let a value take a name
  // that can't be used.
  bool startsType() const {
    if (current_.kind != TokenKind::identifier) return false;
    const std::string& w = current_.text;
    DType d;
    return parseDType(w, d) || w == "tensor" || w == "state" || w == "list" || w == "tuple" || w == "dict";
  }

  // Remembers the parentheses because "(a)" and "a" both give one operand, and the printer writes
  // them back differently. Empty parentheses are refused, as operand() needs a name or a type.
  Binding binding() {
    Binding b;
    if (is("(")) {
      take();
      b.parenthesised = true;
      do b.operands.push_back(operand());
      while (accept(","));
      expect(")");
    } else {
      b.operands.push_back(operand());
    }
    return b;
  }

  // A typed literal or the name of a value. An operation call is not accepted here: in "x =
  // concat(...)" the word concat is taken as a name and the '(' behind it then fails in the
  // caller.
  Operand operand() {
    Operand o;
    o.position = current_.position;
    if (startsType()) {
      o.isName = false;
      o.value = value();
    } else {
      o.name = identifier();
    }
    return o;
  }

  // Returns the pairs in text order, repeated keys included; "[]" gives an empty list.
  std::vector<std::pair<std::string, ValueSyntax>> attributes() {
    std::vector<std::pair<std::string, ValueSyntax>> attrs;
    expect("[");
    if (!is("]")) {
      do {
        std::string key = identifier();
        expect("=");
        attrs.emplace_back(std::move(key), value());
      } while (accept(","));
    }
    expect("]");
    return attrs;
  }

  // The literal is not compared with its type here, so "int32(1.5)" gets through the parser.
  ValueSyntax value() {
    ValueSyntax v;
    v.type = type();
    expect("(");
    v.literal = literal();
    expect(")");
    return v;
  }

  // The spellings "fp32" and "tensor<fp32, []>" give the same result: default kind, no dimensions
  // and the dtype set. The guard is needed because state, list, tuple and dict contain further
  // types.
  TypeSyntax type() {
    DepthGuard guard(*this);
    TypeSyntax t;
    std::string word = identifier();
    if (word == "tensor") {
      expect("<");
      std::string dt = identifier();
      if (!parseDType(dt, t.dtype)) fail("unknown dtype '" + dt + "'");
      expect(",");
      expect("[");
      if (!is("]")) {
        do t.dims.push_back(dimension());
        while (accept(","));
      }
      expect("]");
      expect(">");
    } else if (word == "state") {
      t.kind = TypeSyntax::Kind::state;
      expect("<");
      t.children.push_back(type());
      expect(">");
    } else if (word == "list") {
      t.kind = TypeSyntax::Kind::list;
      expect("<");
      t.children.push_back(type());
      expect(",");
      t.length = dimension();
      expect(">");
    } else if (word == "tuple") {
      t.kind = TypeSyntax::Kind::tuple;
      expect("<");
      // At least one member is required, so "tuple<>" is refused.
      do t.children.push_back(type());
      while (accept(","));
      expect(">");
    } else if (word == "dict") {
      t.kind = TypeSyntax::Kind::dict;
      expect("<");
      t.children.push_back(type());
      expect(",");
      t.children.push_back(type());
      expect(">");
    } else if (!parseDType(word, t.dtype)) {
      fail("unknown type '" + word + "'");
    }
    return t;
  }

  // Writes an unknown size "?" as -1. That stays unambiguous because a written negative number is
  // refused.
  int64_t dimension() {
    if (accept("?")) return -1;
    if (current_.kind != TokenKind::number || !current_.isInteger || current_.integer < 0)
      fail("expected a dimension" + found());
    return take().integer;
  }

  // Picks the form from the current token. Each nested level counts towards the depth: in a
  // top-level statement, [[1, 2], [3, 4]] reaches 4, made up of the function body, the outer list,
  // an inner list and a number.
  Literal literal() {
    DepthGuard guard(*this);
    Literal l;
    l.position = current_.position;
    if (current_.kind == TokenKind::number) {
      Token t = take();
      l.number = t.number;
      l.integer = t.integer;
      l.isInteger = t.isInteger;
      return l;
    }
    if (current_.kind == TokenKind::string) {
      l.kind = Literal::Kind::string;
      l.text = take().text;
      return l;
    }
    if (isIdentifier("true") || isIdentifier("false")) {
      l.kind = Literal::Kind::boolean;
      l.boolean = take().text == "true";
      return l;
    }
    // Unsigned inf and nan arrive as identifiers, since the lexer treats a word as a number only
    // behind a sign. Case is ignored here as it is there.
    if (current_.kind == TokenKind::identifier && (lower(current_.text) == "inf" || lower(current_.text) == "nan")) {
      l.number = lower(take().text) == "inf" ? HUGE_VAL : std::numeric_limits<double>::quiet_NaN();
      return l;
    }
    if (isIdentifier("BLOBFILE")) return blobFile();
    if (is("[")) return sequence(Literal::Kind::list, "[", "]");
    if (is("(")) return sequence(Literal::Kind::tuple, "(", ")");
    if (is("{")) return dictionary();
    fail("expected a literal" + found());
  }

  Literal sequence(Literal::Kind kind, std::string_view open, std::string_view close) {
    Literal l;
    l.kind = kind;
    l.position = current_.position;
    expect(open);
    if (!is(close)) {
      do l.items.push_back(literal());
      while (accept(","));
    }
    expect(close);
    return l;
  }

  // Stores keys and values alternately in one flat list: {{"a", 1}, {"b", 2}} gives the four items
  // "a", 1, "b", 2. The number of items is therefore even, and the printer walks them in pairs.
  Literal dictionary() {
    Literal l;
    l.kind = Literal::Kind::dict;
    l.position = current_.position;
    expect("{");
    if (!is("}")) {
      do {
        expect("{");
        l.items.push_back(literal());
        expect(",");
        l.items.push_back(literal());
        expect("}");
      } while (accept(","));
    }
    expect("}");
    return l;
  }

  // Reads a reference to data outside the text. Path and offset must come in this order; the path
  // is kept in text and the offset in integer, and the declared types of both are dropped.
  Literal blobFile() {
    Literal l;
    l.kind = Literal::Kind::blob;
    l.position = current_.position;
    take();
    expect("(");
    expectIdentifier("path");
    expect("=");
    ValueSyntax path = value();
    if (path.literal.kind != Literal::Kind::string) fail("BLOBFILE path must be a string");
    l.text = path.literal.text;
    expect(",");
    expectIdentifier("offset");
    expect("=");
    ValueSyntax offset = value();
    if (offset.literal.kind != Literal::Kind::number || !offset.literal.isInteger || offset.literal.integer < 0)
      fail("BLOBFILE offset must be a non-negative integer");
    l.integer = offset.literal.integer;
    l.isInteger = true;
    expect(")");
    return l;
  }

  Lexer lexer_;
  Token current_;
  // Shared by blocks, types and literals, so mixed nesting adds up to one count.
  int depth_ = 0;
};

}  // namespace

// The text has to stay alive only during the call, because tokens copy their characters out of it.
// Lexical and syntax errors are thrown as MilError with line and column.
ProgramSyntax parseProgram(std::string_view text) { return Parser(text).program(); }

// Turns "ios18" into 18. A name without that prefix, with nothing behind it, or with characters
// after the digits, such as "ios18x", gives 0.
int opsetNumber(std::string_view opset) {
  if (opset.size() < 4 || opset.substr(0, 3) != "ios") return 0;
  int n = 0;
  auto r = std::from_chars(opset.data() + 3, opset.data() + opset.size(), n);
  if (r.ec != std::errc() || r.ptr != opset.data() + opset.size()) return 0;
  return n;
}

}  // namespace coreml::mil
