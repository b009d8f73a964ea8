#pragma once
// A program function built into an executable graph: values with their
// declared types, constants materialised at load time, and ops in order with
// their kernels. Immutable after building; predictions share it and keep
// their values in an environment of their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coreml/mil/parallel.h"
#include "coreml/mil/syntax.h"
#include "coreml/mil/tensor.h"

namespace coreml::mil {

class OpContext;
using Kernel = void (*)(OpContext&);

struct ValueInfo {
  std::string name;
  DType dtype = DType::fp32;
  std::vector<int64_t> dims;  // declared; -1 unknown
};

struct Argument {
  std::vector<int> values;
  bool tuple = false;
  bool constant = false;  // every value is a constant of the graph
};

struct Op;

// What a kernel prepares for its op once and reuses across predictions
// (oneDNN primitives by shape, weights in the layout they want). Shared by
// concurrent predictions, so it guards its own state.
class OpCache {
 public:
  virtual ~OpCache() = default;
};

// An elementwise step folded into the op before it, applied to its result
// in order: the values of the ops it replaced never exist.
struct FusedStep {
  enum class Kind { relu, silu, sigmoid, tanh, geluErf, geluTanh, scale, add };
  Kind kind = Kind::relu;
  float alpha = 1;  // scale: the factor
  int value = -1;   // add: the other operand (same shape as the result)
};

// A nested block (of cond or while_loop): parameters bound per run, its ops,
// and the values it returns.
struct Block {
  std::vector<int> inputs;
  std::vector<Op> ops;
  std::vector<int> outputs;
};

struct Op {
  std::string type;
  std::string label;  // the op's name attribute, or its first output's name
  int opset = 0;
  std::vector<std::pair<std::string, Argument>> arguments;
  std::map<std::string, Tensor> attributes;
  std::vector<int> outputs;
  Kernel kernel = nullptr;
  std::vector<int> releaseAfter;  // values last used by this op
  std::vector<Block> blocks;
  Position position;
  std::vector<FusedStep> fused;
  std::shared_ptr<OpCache> cache;
};

// Input shape rules the compiler writes into a function's attributes.
struct FunctionShapes {
  std::map<std::string, Shape> defaultShapes;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> rangeDims;  // upper -1: unbounded
  std::map<std::string, std::vector<Shape>> enumeratedShapes;                // per input, one per combination
  std::map<std::string, double> inputDefaults;                               // optional inputs' fill values
};

struct Graph {
  std::string functionName;
  FunctionShapes shapes;
  int opset = 0;
  std::vector<ValueInfo> values;
  std::vector<std::optional<Tensor>> constants;  // by value id
  std::vector<int> inputs;                       // tensor parameters, as listed
  std::vector<int> states;                       // state parameters, as listed
  std::vector<Op> ops;
  std::vector<int> outputs;
};

// Resolves a BLOBFILE reference into a tensor (path as written in the program).
using BlobResolver = std::function<Tensor(const std::string& path, uint64_t offset, DType dtype, const Shape& shape)>;

// Builds function `name` of `program`. Throws MilError naming the line, the
// op or the value at fault: undefined names, unknown ops, bad literals, bad
// weight references.
Graph buildGraph(const ProgramSyntax& program, const std::string& name, const BlobResolver& blobs);

// Function `name`'s interface alone: its parameters, states, shape rules and
// the declared types of what it returns. No op is bound and no literal or
// weight is read, so it costs nothing for a model of any size.
Graph buildInterface(const ProgramSyntax& program, const std::string& name);

// The tensor a typed literal denotes (tensor types only).
Tensor literalTensor(const ValueSyntax& value, const BlobResolver& blobs);

// Where read_state and write_state find a prediction's states, by the
// state parameter's value.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Tensor read(const ValueInfo& state) = 0;
  virtual void write(const ValueInfo& state, const Tensor& value) = 0;
};

// How a product op (linear, matmul, conv, conv_transpose) was computed.
enum class ProductPath {
  packedKernel,  // the AVX2 kernel on weights packed at load
  kernel,        // the AVX2 kernel, every operand packed by the call
  primitive,     // oneDNN primitives on weights prepared at load
  sgemm,         // oneDNN's sgemm on the operands as they are
  direct,        // a loop of its own (a depthwise convolution), or nothing to multiply
};

struct ProductRecord {
  std::string label;  // the op's
  ProductPath path;
};

// Loop iterations one call may run, across all its loops.
constexpr int64_t kLoopIterationBudget = int64_t(1) << 20;

struct RunOptions {
  int threads = 1;  // how work is cut (see Parallel)
  Placement placement = Placement::team;
  int64_t loopIterations = kLoopIterationBudget;
  BufferPool* pool = nullptr;  // where the call's tensors come from; null: plain allocations
  // Where each product op the call runs appends the path it took (for
  // tests and benchmarks); null: not recorded. Belongs to this call alone.
  std::vector<ProductRecord>* products = nullptr;
};

// Runs the graph on `inputs` (one tensor per graph input) and returns the
// graph outputs in order. A graph with state parameters needs `states`.
// Thread-safe apart from the states: everything else is local to the call.
std::vector<Tensor> runGraph(const Graph& graph, std::vector<Tensor> inputs, StateStore* states = nullptr,
                             const RunOptions& options = {});

}  // namespace coreml::mil
