// The model.mil reader: literal forms, both scalar spellings, bindings and
// attributes, name rules and positioned errors.
#include <gtest/gtest.h>

#include <cmath>

#include "coreml/half.h"
#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"

namespace coreml::mil {
namespace {

std::string wrap(const std::string& params, const std::string& body, const std::string& outputs) {
  return "program(1.3)\n{\n  func main<ios18>(" + params + ") {\n" + body + "  } -> (" + outputs + ");\n}\n";
}

// The constant a one-statement program declares as `c`.
Tensor constant(const std::string& type, const std::string& value) {
  // Goes through both the parser and buildGraph, so the tests below can see an error from either.
  auto program = parseProgram(wrap("", "    " + type + " c = const()[name = string(\"c\"), val = " + value + "];\n", "c"));
  Graph g = buildGraph(program, "main", nullptr);
  // Returns a copy of the tensor, as the graph that holds it goes away at the return.
  return *g.constants.at(size_t(g.outputs.at(0)));
}

// The declared type and the type of the value are separate columns, so that rows such as fp32 with
// "tensor<fp32, []>(...)" show the two scalar spellings to be interchangeable. Hexadecimal values
// can be worked out by hand: 0x1.8p+1 is 1.5 times 2, which is 3.
TEST(MilLiterals, ValuesTable) {
  struct Case {
    std::string type, value;
    std::vector<double> expected;
  } cases[] = {
      {"fp32", "fp32(0x1.8p+1)", {3}},
      {"fp32", "fp32(0x1p-2)", {0.25}},
      {"fp32", "tensor<fp32, []>(-0x1.388p+13)", {-10000}},
      {"fp32", "fp32(-0x0p+0)", {-0.0}},
      {"fp32", "fp32(1.5e2)", {150}},
      {"fp32", "fp32(-inf)", {-INFINITY}},
      {"fp32", "fp32(+inf)", {INFINITY}},
      {"fp32", "fp32(INF)", {INFINITY}},
      {"fp16", "fp16(0x1p-24)", {std::ldexp(1.0, -24)}},
      {"fp16", "fp16(0.1)", {double(roundToHalf(0.1f))}},
      {"int32", "int32(-7)", {-7}},
      {"int32", "tensor<int32, []>(-7)", {-7}},
      {"tensor<int32, [2, 2]>", "tensor<int32, [2, 2]>([[1, 2], [3, 4]])", {1, 2, 3, 4}},
      {"tensor<bool, [3]>", "tensor<bool, [3]>([true, false, true])", {1, 0, 1}},
      {"tensor<fp32, [0]>", "tensor<fp32, [0]>([])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Tensor t = constant(c.type, c.value);
    // Stops the test on a wrong count, so the loop does not read elements that are not there. For
    // the empty tensor this is the whole check.
    ASSERT_EQ(t.count(), int64_t(c.expected.size()));
    for (size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(t.at(int64_t(k)), c.expected[k]);
      // Needed for the -0.0 row, because -0.0 and 0.0 compare equal.
      EXPECT_EQ(std::signbit(t.at(int64_t(k))), std::signbit(c.expected[k]));
    }
  }
  // NaN is not equal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(constant("fp32", "fp32(nan)").at(0)));
  EXPECT_EQ(constant("string", "string(\"a\\\"b\\\\c\")").s, "a\"b\\c");
}

// The last two rows fail in the parser. The others are well-formed text whose literal does not
// suit its type, and they fail only when the graph is built. In the last row the number ends
// before the 'z', at column 57, where the parser wants a ')'.
TEST(MilLiterals, BadLiteralsAreRefused) {
  struct Case {
    std::string type, value, expected;
  } cases[] = {
      {"tensor<int32, [3]>", "tensor<int32, [3]>([1, 2])", "2 elements along dimension 0, its type declares 3"},
      {"tensor<int32, [2]>", "tensor<int32, [2]>([[1], [2]])", "more nesting"},
      {"int32", "int32(1.5)", "expected an integer"},
      {"int32", "int32(4294967296)", "does not fit"},
      {"bool", "bool(1)", "expected true or false"},
      {"string", "string(\"a\\qb\")", "unsupported escape"},
      {"fp32", "fp32(0x1.zp+1)", "model.mil:4:57: expected ')'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      constant(c.type, c.value);
      // Reached only if nothing was thrown.
      ADD_FAILURE() << "accepted";
    } catch (const MilError& e) {
      // Looks for a part of the message, so the wording around it may change freely.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// Mixes syntax errors with errors of meaning, such as undefined or repeated names, which the
// parser lets through. In the row "nesting" the second '(' already fails where a parameter type
// should stand, so only the line is checked.
TEST(MilProgram, StructureAndErrors) {
  struct Case {
    std::string name, text, expected;
  } cases[] = {
      {"undefined", wrap("fp32 x", "    fp32 y = relu(x = z);\n", "y"), "model.mil:4:23: undefined value 'z'"},
      {"later definition", wrap("fp32 x", "    fp32 y = relu(x = w);\n    fp32 w = relu(x = x);\n", "y"), "undefined value 'w'"},
      {"dtype-named value", wrap("fp32 x", "    fp32 fp16 = relu(x = x);\n", "fp16"), "may not be named 'fp16'"},
      {"twice", wrap("fp32 x", "    fp32 y = relu(x = x);\n    fp32 y = relu(x = x);\n", "y"), "declared twice"},
      {"unknown op", wrap("fp32 x", "    fp32 y = warp(x = x);\n", "y"), "unknown op 'warp'"},
      {"truncated", "program(1.0)\n{\n  func main<ios17>(fp32 x) {\n    fp32 y = relu(", "model.mil:4:19: expected a name, found the end"},
      {"unterminated string", "program(1.0)\n[x = string(\"abc", "model.mil:2:13: unterminated string"},
      {"unknown output", wrap("fp32 x", "", "q"), "undefined value 'q'"},
      {"nesting", "program(1.0) { func main<ios17>(" + std::string(200, '(') , "model.mil:1:"},
      {"deep type", wrap("fp32 x", "    fp32 c = const()[val = " + [] {
         // The function body uses one level of depth, so the 64th "list<" is the one that passes
         // the limit of 64. The text breaks off after the hundredth, but the parser never gets
         // that far.
         std::string t;
         for (int k = 0; k < 100; ++k) t += "list<";
         return t;
       }() + "\n", "c"), "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto program = parseProgram(c.text);
      buildGraph(program, "main", nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const MilError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// Uses one larger program to check that attributes are accepted on the program, a function and a
// statement, also when empty, and that single and parenthesised operands, several outputs and a
// function without parameters or statements can be read.
TEST(MilProgram, BindingsAttributesAndSpellings) {
  std::string text =
      "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-version\", \"3404.23.1\"}})]\n{\n"
      "  func main<ios17>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, "
      "tensor<int32, [?]>>>>(((\"DefaultShapes\", {{\"x\", [1, 3]}})))] {\n"
      "    tensor<fp32, [1, ?]> a = relu(x = x);\n"
      "    tensor<fp32, [1, ?]> b = relu(x = x)[];\n"
      "    tensor<fp32, [1, ?]> c = concat(axis = tensor<int32, []>(1), values = a);\n"
      "    tensor<fp32, [1, ?]> d, tensor<fp32, [1, ?]> e = split(axis = int32(1), num_splits = int32(2), x = concat(values = (a, b), axis = int32(1)));\n"
      "  } -> (c, b);\n"
      "  func other<ios18>() {\n  } -> ();\n}\n";
  // Nested op calls are not part of the language.
  EXPECT_THROW(parseProgram(text), MilError);
  // Replaces the nested call by a plain name, which leaves a valid program of four operations.
  text.replace(text.find("x = concat(values = (a, b), axis = int32(1))"), std::string("x = concat(values = (a, b), axis = int32(1))").size(), "x = c");
  auto program = parseProgram(text);
  ASSERT_EQ(program.functions.size(), 2u);
  EXPECT_EQ(program.functions[1].name, "other");
  Graph g = buildGraph(program, "main", nullptr);
  EXPECT_EQ(g.opset, 17);
  ASSERT_EQ(g.ops.size(), 4u);
  // The axis is written first in the text, so finding "values" at index 1 shows that arguments
  // keep their order.
  EXPECT_EQ(g.ops[2].arguments[1].first, "values");
  EXPECT_EQ(g.ops[2].arguments[1].second.values.size(), 1u);
  EXPECT_EQ(g.ops[3].outputs.size(), 2u);
  // The "?" of the input's type shows up as -1.
  EXPECT_EQ(g.values[size_t(g.inputs[0])].dims, (std::vector<int64_t>{1, -1}));
  EXPECT_THROW(buildGraph(program, "missing", nullptr), MilError);
}

}  // namespace
}  // namespace coreml::mil
