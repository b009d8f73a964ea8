// From the syntax tree to an executable graph: names resolved, literals and
// weights turned into constants, every op bound to its kernel.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "coreml/half.h"
#include "coreml/mil/constexpr.h"
#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// Upper bound on the elements of one inline literal, 2^24 or 16777216. literalTensor tests it
// before it flattens or allocates, so an oversized declared shape costs no memory.
constexpr int64_t kMaxInlineElements = int64_t(1) << 24;

// Throws with a prefix such as "model.mil:12:5: ". Being noreturn, it can end a function that must
// return a value, as lookup does, and can stand in the else branch that would leave number unset
// in storeElement.
[[noreturn]] void failAt(Position p, const std::string& message) {
  throw MilError("model.mil:" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + message);
}

// Walks the nested lists depth first and appends pointers to the leaves, so out ends up in
// row-major order. For dims {2, 3} the root must be a list of two lists of three, giving six
// leaves; for a scalar the literal itself is the single leaf. The pointers refer into the literal,
// which has to outlive out.
void flatten(const Literal& literal, const std::vector<int64_t>& dims, size_t depth, std::vector<const Literal*>& out) {
  if (depth == dims.size()) {
    if (literal.kind == Literal::Kind::list || literal.kind == Literal::Kind::tuple || literal.kind == Literal::Kind::dict)
      failAt(literal.position, "literal has more nesting than its type's rank");
    out.push_back(&literal);
    return;
  }
  if (literal.kind != Literal::Kind::list) failAt(literal.position, "literal has less nesting than its type's rank");
  // Checked at every level, so the number of leaves equals the product of dims. literalTensor
  // relies on this when it indexes the leaves by element number.
  if (int64_t(literal.items.size()) != dims[depth])
    failAt(literal.position, "literal has " + std::to_string(literal.items.size()) + " elements along dimension " +
                                 std::to_string(depth) + ", its type declares " + std::to_string(dims[depth]));
  for (const auto& item : literal.items) flatten(item, dims, depth + 1, out);
}

// Writes one leaf into whichever storage t has, float or int32. A true or false literal is
// accepted by float tensors as 1 or 0, but integer tensors refuse it.
void storeElement(Tensor& t, int64_t k, const Literal& l) {
  if (t.dtype == DType::string) failAt(l.position, "string tensors must be scalars");
  double number;
  if (l.kind == Literal::Kind::boolean) number = l.boolean ? 1 : 0;
  else if (l.kind == Literal::Kind::number) number = l.number;
  else failAt(l.position, std::string("expected a number for ") + dtypeName(t.dtype));
  if (t.f) {
    // fp16 tensors live in float storage, so the value is rounded to half precision here, on the
    // way in.
    float v = float(number);
    t.fmut()[k] = t.dtype == DType::fp16 ? roundToHalf(v) : v;
    return;
  }
  if (t.dtype == DType::boolean) {
    if (l.kind != Literal::Kind::boolean) failAt(l.position, "expected true or false");
    t.imut()[k] = l.boolean ? 1 : 0;
    return;
  }
  if (l.kind != Literal::Kind::number || !l.isInteger) failAt(l.position, std::string("expected an integer for ") + dtypeName(t.dtype));
  if (int bits = subByteBits(t.dtype)) {
    // int4 accepts -8 to 7; the unsigned widths accept 0 to 2^bits - 1, which is 63 for uint6.
    int64_t lo = t.dtype == DType::int4 ? -8 : 0, hi = t.dtype == DType::int4 ? 7 : (int64_t(1) << bits) - 1;
    if (l.integer < lo || l.integer > hi) failAt(l.position, std::to_string(l.integer) + " does not fit " + dtypeName(t.dtype));
  }
  // Wider integer types share the int32 storage, so the value decides and not the declared type: a
  // uint32 literal of 5 is stored, 3000000000 is refused.
  if (l.integer < std::numeric_limits<int32_t>::min() || l.integer > std::numeric_limits<int32_t>::max())
    failAt(l.position, "integer " + std::to_string(l.integer) + " does not fit the executor's int32 storage");
  t.imut()[k] = int32_t(l.integer);
}

}  // namespace

// Builds the tensor for a typed value, either inline or referenced from a weight blob. The blob
// case comes before the string, dtype and size checks, so those limit inline literals only.
Tensor literalTensor(const ValueSyntax& value, const BlobResolver& blobs) {
  const TypeSyntax& type = value.type;
  const Literal& literal = value.literal;
  if (type.kind != TypeSyntax::Kind::tensor) failAt(literal.position, "only tensor values are supported here");
  Shape shape;
  for (int64_t d : type.dims) {
    if (d < 0) failAt(literal.position, "a constant's shape must be fully known");
    shape.push_back(d);
  }
  if (literal.kind == Literal::Kind::blob) {
    if (!blobs) failAt(literal.position, "weight references are not available here");
    // The resolver's error carries no place in the program text, so it is rethrown with the
    // literal's position in front.
    try {
      return blobs(literal.text, uint64_t(literal.integer), type.dtype, shape);
    } catch (const MilError& e) {
      failAt(literal.position, e.what());
    }
  }
  if (type.dtype == DType::string) {
    if (!shape.empty() || literal.kind != Literal::Kind::string) failAt(literal.position, "expected a string scalar");
    return stringTensor(literal.text);
  }
  if (!isComputable(type.dtype) && subByteBits(type.dtype) == 0 && type.dtype != DType::uint32 && type.dtype != DType::int64 &&
      type.dtype != DType::uint64 && type.dtype != DType::fp64)
    failAt(literal.position, std::string("inline ") + dtypeName(type.dtype) + " values are not supported yet");
  int64_t count = elementCount(shape);
  if (count > kMaxInlineElements) failAt(literal.position, "inline literal is too large");
  std::vector<const Literal*> elements;
  flatten(literal, type.dims, 0, elements);
  // fp64 has no storage of its own and is narrowed to fp32. The tensor then reports fp32, a
  // mismatch that Builder::constant accepts on purpose for values declared fp64.
  DType storage = type.dtype == DType::fp64 ? DType::fp32 : type.dtype;
  Tensor t = allocate(storage, shape);
  t.dtype = type.dtype == DType::fp64 ? DType::fp32 : type.dtype;
  for (int64_t k = 0; k < count; ++k) storeElement(t, k, *elements[size_t(k)]);
  return t;
}

namespace {

// Entries that are not integers are skipped, and anything but a list gives an empty shape. A
// caller that needs a fixed length must check the size, as the RangeDims branch does for its
// pairs.
Shape literalShape(const Literal& l) {
  Shape shape;
  if (l.kind != Literal::Kind::list) return shape;
  for (const auto& d : l.items)
    if (d.kind == Literal::Kind::number && d.isInteger) shape.push_back(d.integer);
  return shape;
}

// Reads FlexibleShapeInformation and CoreML_InputDefaultValues; anything of
// another form is ignored (metadata.json carries the same facts).
FunctionShapes functionShapes(const FunctionSyntax& f) {
  FunctionShapes shapes;
  for (const auto& [key, value] : f.attributes) {
    const Literal& l = value.literal;
    if (key == "CoreML_InputDefaultValues" && l.kind == Literal::Kind::dict) {
      // A dict literal keeps keys and values alternating in one vector, hence the step of 2. The k
      // + 1 bound leaves out a trailing key without a value.
      for (size_t k = 0; k + 1 < l.items.size(); k += 2)
        if (l.items[k].kind == Literal::Kind::string && l.items[k + 1].kind == Literal::Kind::number)
          shapes.inputDefaults[l.items[k].text] = l.items[k + 1].number;
    }
    if (key != "FlexibleShapeInformation" || l.kind != Literal::Kind::tuple) continue;
    for (const auto& entry : l.items) {
      if (entry.kind != Literal::Kind::tuple || entry.items.size() != 2 || entry.items[0].kind != Literal::Kind::string ||
          entry.items[1].kind != Literal::Kind::dict)
        continue;
      const std::string& name = entry.items[0].text;
      const auto& dict = entry.items[1].items;
      for (size_t k = 0; k + 1 < dict.size(); k += 2) {
        const Literal &first = dict[k], &second = dict[k + 1];
        if (first.kind != Literal::Kind::string) continue;
        if (name == "DefaultShapes") {
          shapes.defaultShapes[first.text] = literalShape(second);
        } else if (name == "RangeDims" && second.kind == Literal::Kind::list) {
          // One (low, high) pair is kept for each well-formed entry: [[1, 1], [1, 512]] becomes
          // {1, 1}, {1, 512}. An entry that does not yield exactly two integers is dropped, which
          // shifts the later ones down.
          auto& ranges = shapes.rangeDims[first.text];
          for (const auto& r : second.items) {
            Shape pair = literalShape(r);
            if (pair.size() == 2) ranges.emplace_back(pair[0], pair[1]);
          }
        } else if (name == "EnumeratedShapes" && second.kind == Literal::Kind::dict) {
          // This form is nested one dict deeper than the others. The outer key is not used; shapes
          // are collected under the inner key, in source order, across all outer entries.
          for (size_t j = 0; j + 1 < second.items.size(); j += 2)
            if (second.items[j].kind == Literal::Kind::string)
              shapes.enumeratedShapes[second.items[j].text].push_back(literalShape(second.items[j + 1]));
        }
      }
    }
  }
  return shapes;
}

// Translates one function into a Graph. Names are resolved while statements are visited in source
// order, so a value must be declared before it is used. An instance serves a single build, because
// build moves the graph out at the end.
class Builder {
 public:
  Builder(const BlobResolver& blobs) : blobs_(blobs) {}

  Graph build(const FunctionSyntax& f) {
    graph_.functionName = f.name;
    graph_.shapes = functionShapes(f);
    graph_.opset = opsetNumber(f.opset);
    if (graph_.opset == 0) failAt(f.position, "unknown opset '" + f.opset + "'");
    // The function's own scope has to exist before the first parameter, since declare and
    // declareState write to scopes_.back().
    scopes_.emplace_back();
    for (const auto& p : f.parameters) {
      if (p.type.kind == TypeSyntax::Kind::state) {
        // States get value ids like other parameters but are listed in graph_.states and not in
        // graph_.inputs; tensorValue and statement search that list to restrict their use.
        graph_.states.push_back(declareState(p, f.position));
        continue;
      }
      if (p.type.kind != TypeSyntax::Kind::tensor) failAt(f.position, "parameter '" + p.name + "' is not a tensor");
      graph_.inputs.push_back(declare(p, f.position));
    }
    if (!f.body.parameters.empty()) failAt(f.position, "a function body takes no parameters");
    ops_ = &graph_.ops;
    for (const auto& s : f.body.statements) statement(s);
    for (const auto& name : f.body.outputs) graph_.outputs.push_back(tensorValue(name, f.body.position));
    // The order matters: planReleases stores releases by position in graph_.ops and reads each
    // op's fused steps, so it has to see the op list as fusion leaves it.
    fuseElementwise(graph_);
    planReleases();
    prepareProducts(graph_);
    // graph_ is a member, so a plain return would copy it; the explicit move hands over the
    // constants and leaves this Builder spent.
    return std::move(graph_);
  }

 private:
  // The id returned indexes both graph_.values and graph_.constants, so the two must grow
  // together. An empty constants entry means the value is not a constant.
  int newValue(const std::string& name, DType dtype, std::vector<int64_t> dims) {
    graph_.values.push_back(ValueInfo{name, dtype, std::move(dims)});
    graph_.constants.emplace_back();
    return int(graph_.values.size() - 1);
  }

  int declare(const Declaration& d, Position p) {
    if (d.type.kind != TypeSyntax::Kind::tensor) failAt(p, "value '" + d.name + "' must be a tensor");
    // Only the innermost scope is checked, so a block may reuse a name from outside. lookup then
    // finds the inner value until the block ends.
    if (scopes_.back().count(d.name)) failAt(p, "value '" + d.name + "' is declared twice");
    int id = newValue(d.name, d.type.dtype, d.type.dims);
    scopes_.back()[d.name] = id;
    return id;
  }

  // A state holds one fp16 tensor of fixed shape.
  int declareState(const Declaration& d, Position p) {
    // A state type without a child falls back to d.type itself, whose kind is still state, so the
    // next check rejects it.
    const TypeSyntax& inner = d.type.children.empty() ? d.type : d.type.children.front();
    if (inner.kind != TypeSyntax::Kind::tensor) failAt(p, "state '" + d.name + "' must hold a tensor");
    if (inner.dtype != DType::fp16) failAt(p, "state '" + d.name + "' must hold fp16, not " + dtypeName(inner.dtype));
    for (int64_t dim : inner.dims)
      if (dim < 0) failAt(p, "state '" + d.name + "' must have a fixed shape");
    if (scopes_.back().count(d.name)) failAt(p, "value '" + d.name + "' is declared twice");
    int id = newValue(d.name, inner.dtype, inner.dims);
    scopes_.back()[d.name] = id;
    return id;
  }

  // A value a function or block returns: any but a state.
  int tensorValue(const std::string& name, Position p) const {
    int id = lookup(name, p);
    if (std::find(graph_.states.begin(), graph_.states.end(), id) != graph_.states.end())
      failAt(p, "state '" + name + "' cannot be returned; read it with read_state");
    return id;
  }

  // Searches from the innermost scope outwards, so the nearest declaration wins.
  int lookup(const std::string& name, Position p) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto found = it->find(name);
      if (found != it->end()) return found->second;
    }
    failAt(p, "undefined value '" + name + "'");
  }

  // Gives an inline operand a value id of its own, so ops refer to it just as they do to a named
  // constant. It never enters scopes_, and its empty name cannot be looked up.
  int constantValue(Tensor t) {
    int id = newValue("", t.dtype, std::vector<int64_t>(t.shape.begin(), t.shape.end()));
    graph_.constants[size_t(id)] = std::move(t);
    return id;
  }

  // Handles one statement. const and constexpr ops are evaluated here, become constants and add no
  // op to the graph; the others are bound to a kernel and appended to the current op list.
  void statement(const Statement& s) {
    Op op;
    op.type = s.op;
    op.opset = graph_.opset;
    op.position = s.position;
    for (const auto& [key, value] : s.attributes) {
      if (value.type.kind != TypeSyntax::Kind::tensor) continue;
      op.attributes[key] = literalTensor(value, blobs_);
    }
    // The label used in messages is the name attribute if it is a string, otherwise the first
    // output's name, or the op type when there are no outputs.
    auto label = op.attributes.find("name");
    op.label = label != op.attributes.end() && label->second.dtype == DType::string ? label->second.s
               : s.outputs.empty() ? s.op : s.outputs.front().name;
    if (s.op == "const") {
      constant(s, op);
      return;
    }
    if (isConstexprOp(s.op)) {
      constexprStatement(s, op);
      return;
    }
    op.kernel = findKernel(s.op);
    if (op.kernel == nullptr) failAt(s.position, "unknown op '" + s.op + "' (" + op.label + ")");
    std::set<std::string> seen;
    for (const auto& [key, binding] : s.arguments) {
      if (!seen.insert(key).second) failAt(s.position, "argument '" + key + "' given twice to '" + op.label + "'");
      Argument a;
      // Keeps the parentheses on record, so a tuple of one operand stays distinguishable from a
      // plain operand.
      a.tuple = binding.parenthesised;
      for (const auto& operand : binding.operands)
        a.values.push_back(operand.isName ? lookup(operand.name, operand.position)
                                          : constantValue(literalTensor(operand.value, blobs_)));
      // True when every operand is already a constant. An empty tuple counts as constant too,
      // since all_of is true for an empty range.
      a.constant = std::all_of(a.values.begin(), a.values.end(), [&](int v) { return bool(graph_.constants[size_t(v)]); });
      // A state holds no tensor of its own: only the state ops may name it.
      bool stateOp = s.op == "read_state" || s.op == "write_state";
      for (int v : a.values)
        if (std::find(graph_.states.begin(), graph_.states.end(), v) != graph_.states.end() && !(stateOp && key == "input"))
          failAt(s.position, "state '" + graph_.values[size_t(v)].name + "' is used by '" + op.label + "'; only read_state and write_state take a state");
      op.arguments.emplace_back(key, std::move(a));
    }
    // Keys are unique at this point because of seen, so the sorted order does not depend on how
    // the source listed the arguments.
    std::sort(op.arguments.begin(), op.arguments.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // Blocks are built before the outputs are declared, so a block cannot refer to the results of
    // the op that contains it.
    for (const auto& b : s.blocks) op.blocks.push_back(block(b));
    for (const auto& d : s.outputs) op.outputs.push_back(declare(d, s.position));
    ops_->push_back(std::move(op));
  }

  // Builds a nested block in a scope of its own, with ops_ redirected to the block's list so that
  // statement appends there. Names from enclosing scopes stay visible through lookup.
  Block block(const BlockSyntax& b) {
    Block out;
    scopes_.emplace_back();
    for (const auto& p : b.parameters) out.inputs.push_back(declare(p, b.position));
    std::vector<Op>* outer = ops_;
    ops_ = &out.ops;
    for (const auto& s : b.statements) statement(s);
    // ops_ points into the local out and must be put back before returning, or the enclosing op
    // would be pushed into the wrong list.
    ops_ = outer;
    // Resolved before the scope is popped, because the outputs may name values declared inside the
    // block.
    for (const auto& name : b.outputs) out.outputs.push_back(tensorValue(name, b.position));
    scopes_.pop_back();
    return out;
  }

  // Operands sit in the attributes up to iOS17 and in the arguments from
  // iOS18 (inline values, or names of earlier constants).
  void constexprStatement(const Statement& s, Op& op) {
    std::map<std::string, Tensor> operands;
    // name is only the label. Arguments are read afterwards, so an argument replaces an attribute
    // with the same key.
    for (auto& [key, value] : op.attributes)
      if (key != "name") operands[key] = value;
    for (const auto& [key, binding] : s.arguments) {
      if (binding.operands.size() != 1) failAt(s.position, "operand '" + key + "' of '" + op.label + "' must be one value");
      const Operand& o = binding.operands.front();
      if (!o.isName) {
        operands[key] = literalTensor(o.value, blobs_);
        continue;
      }
      int id = lookup(o.name, o.position);
      if (!graph_.constants[size_t(id)]) failAt(o.position, "operand '" + key + "' of '" + op.label + "' is not a constant");
      operands[key] = *graph_.constants[size_t(id)];
    }
    std::vector<Tensor> results;
    // evaluateConstexpr knows the op type but neither label nor position, so both are added here.
    try {
      results = evaluateConstexpr(s.op, operands);
    } catch (const MilError& e) {
      failAt(s.position, std::string("'") + op.label + "' (" + e.what() + ")");
    }
    if (results.size() != s.outputs.size()) failAt(s.position, "'" + op.label + "' declares the wrong number of values");
    for (size_t k = 0; k < results.size(); ++k) {
      const Declaration& d = s.outputs[k];
      // Ranks are compared first, which keeps the index j within both shapes. A negative declared
      // dimension matches any size: [-1, 4] accepts a result of [3, 4].
      bool dims = d.type.dims.size() == results[k].shape.size();
      for (size_t j = 0; dims && j < d.type.dims.size(); ++j) dims = d.type.dims[j] < 0 || d.type.dims[j] == results[k].shape[j];
      if (!dims || d.type.dtype != results[k].dtype)
        failAt(s.position, "'" + op.label + "' produces " + dtypeName(results[k].dtype) + " " + shapeText(results[k].shape) +
                               ", declared " + dtypeName(d.type.dtype) + " " + shapeText(d.type.dims));
      int id = declare(d, s.position);
      graph_.constants[size_t(id)] = std::move(results[k]);
    }
  }

  // statement has already evaluated val with the other attributes, so this only checks the tensor
  // against the declaration and registers it. The value keeps its declared dtype, which for fp64
  // differs from the fp32 tensor behind it.
  void constant(const Statement& s, Op& op) {
    if (s.outputs.size() != 1) failAt(s.position, "const '" + op.label + "' must declare one value");
    auto val = op.attributes.find("val");
    if (val == op.attributes.end()) failAt(s.position, "const '" + op.label + "' has no val");
    const Declaration& d = s.outputs.front();
    Tensor t = std::move(val->second);
    if (t.dtype != d.type.dtype && !(t.dtype == DType::fp32 && d.type.dtype == DType::fp64))
      failAt(s.position, "const '" + op.label + "' declares " + dtypeName(d.type.dtype) + " but holds " + dtypeName(t.dtype));
    if (t.shape.size() != d.type.dims.size()) failAt(s.position, "const '" + op.label + "' holds a value of another rank");
    for (size_t k = 0; k < t.shape.size(); ++k)
      if (d.type.dims[k] >= 0 && d.type.dims[k] != t.shape[k])
        failAt(s.position, "const '" + op.label + "' holds shape " + shapeText(t.shape));
    int id = declare(d, s.position);
    graph_.constants[size_t(id)] = std::move(t);
  }

  // A value's storage can go once the last op reading it has run, unless it
  // is a constant (shared) or a function output.
  // A use inside a nested block counts as a use by the op holding the block.
  static void markUses(const Op& op, int index, std::vector<int>& lastUse) {
    for (const auto& [key, a] : op.arguments)
      for (int v : a.values) lastUse[size_t(v)] = index;
    for (const auto& step : op.fused)
      if (step.value >= 0) lastUse[size_t(step.value)] = index;
    for (const auto& b : op.blocks) {
      for (const auto& inner : b.ops) markUses(inner, index, lastUse);
      for (int v : b.outputs) lastUse[size_t(v)] = index;
    }
  }

  void planReleases() {
    // Here -1 marks a value that is never read, for which no release is planned. A value read by
    // ops 2 and 7 ends with 7 and is released after op 7.
    std::vector<int> lastUse(graph_.values.size(), -1);
    for (size_t k = 0; k < graph_.ops.size(); ++k) markUses(graph_.ops[k], int(k), lastUse);
    std::set<int> kept(graph_.outputs.begin(), graph_.outputs.end());
    for (size_t v = 0; v < lastUse.size(); ++v) {
      if (lastUse[v] < 0 || graph_.constants[v] || kept.count(int(v))) continue;
      graph_.ops[size_t(lastUse[v])].releaseAfter.push_back(int(v));
    }
  }

  // Held by reference, so the resolver must outlive the Builder.
  const BlobResolver& blobs_;
  Graph graph_;
  // The op list that statement appends to: the graph's own, or that of the block being built.
  std::vector<Op>* ops_ = nullptr;
  // One name-to-id map per open scope, innermost last.
  std::vector<std::map<std::string, int>> scopes_;
};

}  // namespace

// Fills in values, inputs, states, outputs and shapes from the declarations alone. No literal
// tensor is built, no kernel is looked up and no weights are needed, so ops stays empty and every
// constants entry is empty.
Graph buildInterface(const ProgramSyntax& program, const std::string& name) {
  for (const auto& f : program.functions) {
    if (f.name != name) continue;
    Graph graph;
    graph.functionName = f.name;
    graph.shapes = functionShapes(f);
    graph.opset = opsetNumber(f.opset);
    std::map<std::string, int> declared;
    auto add = [&](const std::string& value, DType dtype, std::vector<int64_t> dims) {
      graph.values.push_back(ValueInfo{value, dtype, std::move(dims)});
      graph.constants.emplace_back();
      declared[value] = int(graph.values.size() - 1);
      return int(graph.values.size() - 1);
    };
    for (const auto& p : f.parameters) {
      if (p.type.kind == TypeSyntax::Kind::state) {
        const TypeSyntax& inner = p.type.children.empty() ? p.type : p.type.children.front();
        graph.states.push_back(add(p.name, inner.dtype, inner.dims));
      } else {
        graph.inputs.push_back(add(p.name, p.type.dtype, p.type.dims));
      }
    }
    // Only top-level statements are visited, so values declared inside nested blocks get no entry
    // and cannot be named as outputs.
    for (const auto& s : f.body.statements)
      for (const auto& d : s.outputs) add(d.name, d.type.dtype, d.type.dims);
    for (const auto& output : f.body.outputs) {
      auto it = declared.find(output);
      if (it == declared.end()) failAt(f.body.position, "undefined value '" + output + "'");
      graph.outputs.push_back(it->second);
    }
    return graph;
  }
  throw MilError("the program has no function '" + name + "'");
}

// Takes the first function with this name and gives it a fresh Builder, which lives only for this
// call.
Graph buildGraph(const ProgramSyntax& program, const std::string& name, const BlobResolver& blobs) {
  for (const auto& f : program.functions)
    if (f.name == name) return Builder(blobs).build(f);
  throw MilError("the program has no function '" + name + "'");
}

}  // namespace coreml::mil
