#pragma once
// What a kernel sees of its op: named inputs (absent, one tensor, or a
// tuple), parameter helpers with the op's defaults, and the outputs it must
// fill. Every failure names the op.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/mil/graph.h"
#include "coreml/mil/parallel.h"
#include "coreml/mil/tensor.h"

namespace coreml::mil {

// What one call of runGraph shares between all its ops, nested blocks
// included.
struct RunContext {
  StateStore* states = nullptr;
  Parallel parallel;
  // Loop iterations left for the whole call: nested loops draw on one
  // budget, so they cannot multiply it.
  int64_t loopIterationsLeft = kLoopIterationBudget;
  std::vector<ProductRecord>* products = nullptr;  // RunOptions::products
};

class OpContext {
 public:
  OpContext(const Op& op, const std::vector<ValueInfo>& values, std::vector<Tensor>& environment, RunContext& run);

  const Op& op() const noexcept { return op_; }
  int opset() const noexcept { return op_.opset; }

  // The single tensor bound to `name`, or null when the input is absent.
  const Tensor* input(std::string_view name) const;
  // Whether input `name` is bound to constants only.
  bool constantInput(std::string_view name) const;
  // The tensor of value `id` (for fused operands).
  const Tensor& value(int id) const { return environment_[size_t(id)]; }
  const Tensor& required(std::string_view name) const;
  std::vector<const Tensor*> tuple(std::string_view name) const;

  int64_t intParam(std::string_view name, int64_t fallback) const;
  double floatParam(std::string_view name, double fallback) const;
  bool boolParam(std::string_view name, bool fallback) const;
  std::string stringParam(std::string_view name, std::string fallback) const;
  // All elements of an integer input as int64; `present` tells absence apart.
  std::vector<int64_t> intsParam(std::string_view name, bool* present = nullptr) const;

  size_t outputCount() const noexcept { return op_.outputs.size(); }
  DType declaredDType(size_t index) const;
  void setOutput(size_t index, Tensor tensor);

  [[noreturn]] void fail(const std::string& message) const;

  // The declared value bound to a single-valued input (for state ops).
  const ValueInfo& inputInfo(std::string_view name) const;
  // The prediction's states; fails when the call has none.
  StateStore& states() const;
  RunContext& run() const noexcept { return run_; }
  const Parallel& parallel() const noexcept { return run_.parallel; }
  // Runs nested block `index` with `inputs` bound to its parameters and
  // returns what it yields.
  std::vector<Tensor> runBlock(size_t index, std::vector<Tensor> inputs);

 private:
  const Argument* argument(std::string_view name) const;
  const Tensor* rawInput(std::string_view name) const;

  const Op& op_;
  const std::vector<ValueInfo>& values_;
  std::vector<Tensor>& environment_;
  RunContext& run_;
};

// "op 'label' (type)" for messages.
std::string describeOp(const Op& op);

// The kernel of an op type, or null when the executor does not know it.
Kernel findKernel(std::string_view type);

// Normalises a possibly negative axis against `rank`; fails when outside.
int64_t normaliseAxis(const OpContext& context, int64_t axis, int64_t rank);

// NumPy broadcast of two shapes; fails naming the op when they do not fit.
Shape broadcastShapes(const OpContext& context, const Shape& a, const Shape& b);

// Folds activations, constant scalings and same-shape additions into the
// products before them (see fusion.cpp).
void fuseElementwise(Graph& graph);

// Moves the constant weights of linear layers and convolutions into the
// layout of their oneDNN primitives, once, at load.
void prepareProducts(Graph& graph);

// Kernel tables by family (each kernels_*.cpp defines one).
struct KernelEntry {
  const char* type;
  Kernel kernel;
};
std::vector<KernelEntry> elementwiseKernels();
std::vector<KernelEntry> linalgKernels();
std::vector<KernelEntry> layoutKernels();
std::vector<KernelEntry> normalisationKernels();
std::vector<KernelEntry> recurrentKernels();
std::vector<KernelEntry> miscKernels();
std::vector<KernelEntry> controlKernels();
std::vector<KernelEntry> stateKernels();
std::vector<KernelEntry> gatherKernels();
std::vector<KernelEntry> reversalKernels();
std::vector<KernelEntry> poolingKernels();
std::vector<KernelEntry> quantizationKernels();
std::vector<KernelEntry> activationKernels();
std::vector<KernelEntry> localNormKernels();
std::vector<KernelEntry> rearrangeKernels();

}  // namespace coreml::mil
