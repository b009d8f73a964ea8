#pragma once
// The syntax tree of a model.mil program, as written: types, typed literals,
// functions, statements and nested blocks, each with its line and column.
// `parseProgram` checks only the grammar; names and types are checked when
// the program is built into a graph.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coreml/mil/tensor.h"

namespace coreml::mil {

struct Position {
  int line = 1;
  int column = 1;
};

struct TypeSyntax {
  enum class Kind { tensor, state, list, tuple, dict };
  Kind kind = Kind::tensor;
  DType dtype = DType::fp32;       // tensor
  std::vector<int64_t> dims;       // tensor; -1 for "?"
  std::vector<TypeSyntax> children;  // state: 1, list: 1, tuple: n, dict: 2
  int64_t length = -1;             // list; -1 for "?"
};

struct Literal {
  enum class Kind { number, boolean, string, list, tuple, dict, blob };
  Kind kind = Kind::number;
  double number = 0;
  int64_t integer = 0;
  bool isInteger = false;
  bool boolean = false;
  std::string text;            // string, blob path
  std::vector<Literal> items;  // list, tuple; dict: key, value, key, value, ...
  Position position;
};

struct ValueSyntax {
  TypeSyntax type;
  Literal literal;
};

struct Operand {
  bool isName = true;
  std::string name;
  ValueSyntax value;
  Position position;
};

struct Binding {
  std::vector<Operand> operands;
  bool parenthesised = false;
};

struct Declaration {
  TypeSyntax type;
  std::string name;
};

struct BlockSyntax;

struct Statement {
  std::vector<Declaration> outputs;
  std::string op;
  std::vector<std::pair<std::string, Binding>> arguments;
  std::vector<std::pair<std::string, ValueSyntax>> attributes;
  std::vector<BlockSyntax> blocks;
  Position position;
};

struct BlockSyntax {
  std::vector<Declaration> parameters;
  std::vector<Statement> statements;
  std::vector<std::string> outputs;
  Position position;
};

struct FunctionSyntax {
  std::string name;
  std::string opset;
  std::vector<Declaration> parameters;
  std::vector<std::pair<std::string, ValueSyntax>> attributes;
  BlockSyntax body;
  Position position;
};

struct ProgramSyntax {
  std::string version;
  std::vector<FunctionSyntax> functions;
  std::vector<std::pair<std::string, ValueSyntax>> attributes;  // as printed; the parser skips them
};

// Throws MilError "model.mil:LINE:COLUMN: ..." on any grammar fault. Nesting
// of blocks, types and literals is limited, so hostile text cannot exhaust
// the stack.
ProgramSyntax parseProgram(std::string_view text);

// The opset number of "iosNN" (15 for "ios15"); 0 when not of that form.
int opsetNumber(std::string_view opset);

}  // namespace coreml::mil
