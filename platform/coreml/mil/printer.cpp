/*
 * Turns a syntax tree back into model.mil text. Functions and statements are appended to one
 * output string in order, while types, values and literals come back as strings that their callers
 * join. The flag for bare scalars is consulted wherever a type is printed, so it affects
 * declarations, values and blob references alike. Arguments and attributes are sorted by name, so
 * programs that differ only in that order print the same. Strings are written with the escapes the
 * parser can read.
 */
#include "coreml/mil/printer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "coreml/mil/mil_error.h"

namespace coreml::mil {

namespace {

class Printer {
 public:
  explicit Printer(bool bare) : bare_(bare) {}

  std::string program(const ProgramSyntax& p) {
    // A tree without a version gets a default that goes with the scalar spelling: 1.3 for bare
    // scalars, 1.0 for the tensor form.
    out_ = "program(" + (p.version.empty() ? std::string(bare_ ? "1.3" : "1.0") : p.version) + ")\n";
    if (!p.attributes.empty()) out_ += attributes(p.attributes) + "\n";
    out_ += "{\n";
    for (const auto& f : p.functions) function(f);
    out_ += "}\n";
    return out_;
  }

 private:
  void function(const FunctionSyntax& f) {
    out_ += "    func " + f.name + "<" + f.opset + ">(" + parameters(f.parameters) + ")";
    if (!f.attributes.empty()) out_ += " " + attributes(f.attributes);
    out_ += " {\n";
    for (const auto& s : f.body.statements) statement(s, 12);
    out_ += "        } -> (" + names(f.body.outputs) + ");\n";
  }

  // Builds the head of the statement as one line, then calls itself for the statements in its
  // blocks. With an indent of 12 the block's braces stand at 16 and its statements at 20.
  void statement(const Statement& s, int indent) {
    std::string line(size_t(indent), ' ');
    for (size_t k = 0; k < s.outputs.size(); ++k) line += (k ? ", " : "") + type(s.outputs[k].type) + " " + s.outputs[k].name;
    if (!s.outputs.empty()) line += " = ";
    // Sorts a copy, which leaves the caller's tree in its own order.
    auto arguments = s.arguments;
    std::sort(arguments.begin(), arguments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    line += s.op + "(";
    for (size_t k = 0; k < arguments.size(); ++k) line += (k ? ", " : "") + arguments[k].first + " = " + binding(arguments[k].second);
    line += ")";
    if (!s.attributes.empty()) line += attributes(s.attributes);
    // A statement without blocks ends here with its ';'. Otherwise the ';' has to wait until after
    // the outputs of the last block, since the parser reads blocks until it meets one.
    if (s.blocks.empty()) {
      out_ += line + ";\n";
      return;
    }
    out_ += line + "\n";
    std::string pad(size_t(indent + 4), ' ');
    for (size_t b = 0; b < s.blocks.size(); ++b) {
      const BlockSyntax& block = s.blocks[b];
      out_ += pad + (block.parameters.empty() ? "" : "(" + parameters(block.parameters) + ") ") + "{\n";
      for (const auto& inner : block.statements) statement(inner, indent + 8);
      out_ += pad + "} -> (" + names(block.outputs) + ")" + (b + 1 == s.blocks.size() ? ";" : "") + "\n";
    }
  }

  std::string parameters(const std::vector<Declaration>& params) {
    std::string text;
    for (size_t k = 0; k < params.size(); ++k) text += (k ? ", " : "") + type(params[k].type) + " " + params[k].name;
    return text;
  }

  static std::string names(const std::vector<std::string>& list) {
    std::string text;
    for (size_t k = 0; k < list.size(); ++k) text += (k ? ", " : "") + list[k];
    return text;
  }

  std::string attributes(const std::vector<std::pair<std::string, ValueSyntax>>& attrs) {
    auto sorted = attrs;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "[";
    for (size_t k = 0; k < sorted.size(); ++k) text += (k ? ", " : "") + sorted[k].first + " = " + value(sorted[k].second);
    return text + "]";
  }

  std::string binding(const Binding& b) {
    std::string text;
    for (size_t k = 0; k < b.operands.size(); ++k) {
      const Operand& o = b.operands[k];
      text += (k ? ", " : "") + (o.isName ? o.name : value(o.value));
    }
    // Parentheses are kept where the source had them, so "(a)" does not turn into "a". Any count
    // other than one needs them regardless, or the commas would read as the start of further
    // arguments.
    return b.parenthesised || b.operands.size() != 1 ? "(" + text + ")" : text;
  }

  std::string type(const TypeSyntax& t) {
    switch (t.kind) {
      case TypeSyntax::Kind::tensor: {
        // A tensor without dimensions is a scalar: "fp32" when bare, "tensor<fp32, []>" otherwise.
        if (t.dims.empty() && bare_) return dtypeName(t.dtype);
        std::string text = std::string("tensor<") + dtypeName(t.dtype) + ", [";
        // Negative sizes stand for unknown ones and are written as "?", the reverse of what the
        // parser does.
        for (size_t k = 0; k < t.dims.size(); ++k) text += (k ? ", " : "") + (t.dims[k] < 0 ? std::string("?") : std::to_string(t.dims[k]));
        return text + "]>";
      }
      case TypeSyntax::Kind::state: return "state<" + type(t.children.at(0)) + ">";
      case TypeSyntax::Kind::list:
        return "list<" + type(t.children.at(0)) + ", " + (t.length < 0 ? std::string("?") : std::to_string(t.length)) + ">";
      case TypeSyntax::Kind::tuple: {
        std::string text = "tuple<";
        for (size_t k = 0; k < t.children.size(); ++k) text += (k ? ", " : "") + type(t.children[k]);
        return text + ">";
      }
      case TypeSyntax::Kind::dict: return "dict<" + type(t.children.at(0)) + ", " + type(t.children.at(1)) + ">";
    }
    return "";
  }

  // The type goes along to literal() because the same number is written differently under a float
  // and an integer type.
  std::string value(const ValueSyntax& v) { return type(v.type) + "(" + literal(v.literal, v.type) + ")"; }

  std::string literal(const Literal& l, const TypeSyntax& t) {
    switch (l.kind) {
      case Literal::Kind::number: return number(l, t);
      case Literal::Kind::boolean: return l.boolean ? "true" : "false";
      case Literal::Kind::string: return quoted(l.text);
      case Literal::Kind::blob: {
        // The literal keeps the path and offset but not their types, so a scalar string and a
        // scalar uint64 are made up here and printed in the chosen spelling.
        TypeSyntax s{TypeSyntax::Kind::tensor, DType::string, {}, {}, -1};
        TypeSyntax u{TypeSyntax::Kind::tensor, DType::uint64, {}, {}, -1};
        return "BLOBFILE(path = " + type(s) + "(" + quoted(l.text) + "), offset = " + type(u) + "(" + std::to_string(uint64_t(l.integer)) + "))";
      }
      case Literal::Kind::list:
      case Literal::Kind::tuple: {
        bool list = l.kind == Literal::Kind::list;
        std::string text = list ? "[" : "(";
        for (size_t k = 0; k < l.items.size(); ++k) text += (k ? ", " : "") + literal(l.items[k], element(t, k));
        return text + (list ? "]" : ")");
      }
      case Literal::Kind::dict: {
        std::string text = "{";
        // Items are key and value in turn, so the step is two. Testing k + 1 keeps the second read
        // inside the list.
        for (size_t k = 0; k + 1 < l.items.size(); k += 2)
          text += std::string(k ? ", " : "") + "{" + literal(l.items[k], element(t, 0)) + ", " + literal(l.items[k + 1], element(t, 1)) + "}";
        return text + "}";
      }
    }
    return "";
  }

  // The type an element of a nested literal is printed with.
  static TypeSyntax element(const TypeSyntax& t, size_t k) {
    // Nested lists in a tensor literal keep the tensor's type, so the numbers in [[1, 2], [3, 4]]
    // still reach number() with the right dtype.
    if (t.kind == TypeSyntax::Kind::tensor) return t;
    if (t.kind == TypeSyntax::Kind::tuple && k < t.children.size()) return t.children[k];
    if (t.kind == TypeSyntax::Kind::dict && k < t.children.size()) return t.children[k];
    if (!t.children.empty()) return t.children.front();
    return t;
  }

  // Writes floating-point values in hexadecimal, which loses no bits when read back; 0.25
  // typically comes out as 0x1p-2. An integer literal under a float type takes this form too, and
  // so does a non-integer literal under an integer type.
  static std::string number(const Literal& l, const TypeSyntax& t) {
    if (isFloat(t.dtype) || t.dtype == DType::bf16 || !l.isInteger) {
      double v = l.number;
      // NaN and infinity are spelled out here as the words the parser knows, rather than left to
      // the C library's format.
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%a", v);
      return buffer;
    }
    return std::to_string(l.integer);
  }

  // Escapes the four characters for which the lexer has an escape and passes bytes from 0x20 up
  // unchanged, UTF-8 included.
  static std::string quoted(const std::string& s) {
    std::string text = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') text += '\\', text += c;
      else if (c == '\n') text += "\\n";
      else if (c == '\t') text += "\\t";
      else if (static_cast<unsigned char>(c) < 0x20)
        // model.mil has no escape for it, and a raw one would not read back.
        throw MilError("a string holds control character " + std::to_string(int(c)) + ", which model.mil cannot hold");
      else text += c;
    }
    return text + "\"";
  }

  // Whether scalars are printed as "fp32" rather than "tensor<fp32, []>".
  bool bare_;
  std::string out_;
};

}  // namespace

std::string printProgram(const ProgramSyntax& program, bool bareScalars) { return Printer(bareScalars).program(program); }

}  // namespace coreml::mil
