// The interpreter: one environment of tensors per call, ops in program order,
// declared output types checked against what each kernel produced.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

std::string describeOp(const Op& op) { return "op '" + op.label + "' (" + op.type + ")"; }

OpContext::OpContext(const Op& op, const std::vector<ValueInfo>& values, std::vector<Tensor>& environment, RunContext& run)
    : op_(op), values_(values), environment_(environment), run_(run) {}

void OpContext::fail(const std::string& message) const { throw MilError(describeOp(op_) + ": " + message); }

// A binary search, so the op's arguments must already be sorted by name. The search stops at the
// first name not less than the key, which may be a different name, hence the equality test. Null
// means the op was given no such argument.
const Argument* OpContext::argument(std::string_view name) const {
  auto it = std::lower_bound(op_.arguments.begin(), op_.arguments.end(), name,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == op_.arguments.end() || it->first != name) return nullptr;
  return &it->second;
}

// Data inputs never hold strings: those reach kernels only through
// stringParam, so a kernel can rely on numeric storage.
const Tensor* OpContext::input(std::string_view name) const {
  const Tensor* t = rawInput(name);
  if (t && t->dtype == DType::string) fail("input '" + std::string(name) + "' must not be a string");
  return t;
}

// The result points into the environment, not at a copy, so a later runBlock or setOutput that
// stores to the same slot changes it under the caller. A binding of zero or several values fails
// here; tuple reads those.
const Tensor* OpContext::rawInput(std::string_view name) const {
  const Argument* a = argument(name);
  if (a == nullptr) return nullptr;
  if (a->values.size() != 1) fail("input '" + std::string(name) + "' must be a single value");
  return &environment_[size_t(a->values.front())];
}

bool OpContext::constantInput(std::string_view name) const {
  const Argument* a = argument(name);
  return a != nullptr && a->constant;
}

const Tensor& OpContext::required(std::string_view name) const {
  const Tensor* t = input(name);
  if (t == nullptr) fail("missing input '" + std::string(name) + "'");
  return *t;
}

// Takes a binding of whatever length, one value included, and keeps its order. A missing argument
// fails, whereas an empty binding gives an empty vector.
std::vector<const Tensor*> OpContext::tuple(std::string_view name) const {
  std::vector<const Tensor*> out;
  const Argument* a = argument(name);
  if (a == nullptr) fail("missing input '" + std::string(name) + "'");
  for (int v : a->values) {
    const Tensor* t = &environment_[size_t(v)];
    if (t->dtype == DType::string) fail("input '" + std::string(name) + "' must not hold strings");
    out.push_back(t);
  }
  return out;
}

// The fallback stands in only for an absent argument; a malformed one fails. One element is enough
// whatever the rank, so shapes [] and [1] both pass, and so does a bool, which shares the int32
// storage.
int64_t OpContext::intParam(std::string_view name, int64_t fallback) const {
  const Tensor* t = input(name);
  if (t == nullptr) return fallback;
  if (t->count() != 1 || !t->i) fail("'" + std::string(name) + "' must be one integer");
  return t->idata()[0];
}

double OpContext::floatParam(std::string_view name, double fallback) const {
  const Tensor* t = input(name);
  if (t == nullptr) return fallback;
  if (t->count() != 1 || t->dtype == DType::string) fail("'" + std::string(name) + "' must be one number");
  // at() reads either kind of storage, so an int32 2 is accepted here and becomes 2.0.
  return t->at(0);
}

bool OpContext::boolParam(std::string_view name, bool fallback) const {
  const Tensor* t = input(name);
  if (t == nullptr) return fallback;
  // Bools and integers share int32 storage, so the dtype has to be compared: a storage test alone
  // would let an int32 through.
  if (t->count() != 1 || t->dtype != DType::boolean) fail("'" + std::string(name) + "' must be one bool");
  return t->idata()[0] != 0;
}

std::string OpContext::stringParam(std::string_view name, std::string fallback) const {
  // Goes through rawInput because input throws for a string tensor.
  const Tensor* t = rawInput(name);
  if (t == nullptr) return fallback;
  if (t->dtype != DType::string) fail("'" + std::string(name) + "' must be a string");
  return t->s;
}

// An absent argument and an empty list both give an empty vector; `present` is how a caller tells
// them apart. The copy widens the int32 elements to int64.
std::vector<int64_t> OpContext::intsParam(std::string_view name, bool* present) const {
  const Tensor* t = input(name);
  if (present) *present = t != nullptr;
  if (t == nullptr) return {};
  if (!t->i) fail("'" + std::string(name) + "' must hold integers");
  return std::vector<int64_t>(t->idata(), t->idata() + t->count());
}

// Gives what the program declares about the value, not the tensor it holds now. One value number
// indexes both values_ and environment_.
const ValueInfo& OpContext::inputInfo(std::string_view name) const {
  const Argument* a = argument(name);
  if (a == nullptr) fail("missing input '" + std::string(name) + "'");
  if (a->values.size() != 1) fail("input '" + std::string(name) + "' must be a single value");
  return values_[size_t(a->values.front())];
}

StateStore& OpContext::states() const {
  if (run_.states == nullptr) fail("the prediction was given no state");
  return *run_.states;
}

namespace {

// VANTLE_EXECUTOR_PROFILE=1: time per op type, summed over the process and
// printed to standard error when it exits (for benchmarks, by hand).
class Profile {
 public:
  static Profile* active() {
    // The variable is read once, at the first call, and the choice then holds for the process. The
    // object is never deleted, so the exit handler can still use it whatever the order in which
    // statics are destroyed.
    static Profile* profile = [] {
      const char* v = std::getenv("VANTLE_EXECUTOR_PROFILE");
      return v && std::string(v) == "1" ? new Profile : nullptr;
    }();
    return profile;
  }

  void add(const std::string& type, std::chrono::nanoseconds spent) {
    std::lock_guard lock(mutex_);
    auto& [count, total] = byType_[type];
    ++count;
    total += spent;
  }

 private:
  Profile() {
    std::atexit([] { active()->print(); });
  }

  void print() {
    std::lock_guard lock(mutex_);
    // The map is ordered by type name, so its entries are copied out to be sorted by total time,
    // longest first.
    std::vector<std::pair<std::string, std::pair<int64_t, std::chrono::nanoseconds>>> rows(byType_.begin(), byType_.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    std::fprintf(stderr, "executor profile: op type, calls, milliseconds\n");
    for (const auto& [type, entry] : rows)
      std::fprintf(stderr, "  %-32s %10lld %12.2f\n", type.c_str(), static_cast<long long>(entry.first),
                   double(entry.second.count()) / 1e6);
  }

  std::mutex mutex_;
  std::map<std::string, std::pair<int64_t, std::chrono::nanoseconds>> byType_;
};

void runOps(const std::vector<Op>& ops, const std::vector<ValueInfo>& values, std::vector<Tensor>& environment,
            RunContext& run) {
  for (const Op& op : ops) {
    OpContext context(op, values, environment, run);
    if (Profile* profile = Profile::active()) {
      auto start = std::chrono::steady_clock::now();
      op.kernel(context);
      // Times are inclusive: an op that runs blocks comes back into runOps through runBlock, so
      // its body's ops count in their own rows and again in its row, and the rows can sum to more
      // than the elapsed time. Fused steps extend the key in order, so an op with a fused add and
      // then a scale is filed under its type plus "+add+scale", apart from the plain op.
      std::string type = op.type;
      for (const auto& step : op.fused) type += step.kind == FusedStep::Kind::add ? "+add" : step.kind == FusedStep::Kind::scale ? "+scale" : "+act";
      profile->add(type, std::chrono::steady_clock::now() - start);
    } else {
      op.kernel(context);
    }
    // A slot that was never filled has neither storage pointer. An empty tensor still passes,
    // because allocate reserves room for one element even when the count is zero. Strings are
    // exempt since their text lives in `s`.
    for (int out : op.outputs) {
      const Tensor& t = environment[size_t(out)];
      if (!t.f && !t.i && t.dtype != DType::string)
        context.fail("produced no value for '" + values[size_t(out)].name + "'");
    }
    // Clearing the slot gives up its share of the storage; the buffer becomes free for later ops
    // only once no other tensor, such as a reshape, shares it. This must follow the check above,
    // which would take a released output for one never produced.
    for (int v : op.releaseAfter) environment[size_t(v)] = Tensor{};
  }
}

}  // namespace

// Block parameters are slots of the same environment as the enclosing ops, so a block reads outer
// values directly and a repeated run overwrites the slots of the one before. The RunContext is
// passed on as well, so nested loops draw on a single iteration budget.
std::vector<Tensor> OpContext::runBlock(size_t index, std::vector<Tensor> inputs) {
  if (index >= op_.blocks.size()) fail("has no block " + std::to_string(index));
  const Block& block = op_.blocks[index];
  if (inputs.size() != block.inputs.size())
    fail("block " + std::to_string(index) + " takes " + std::to_string(block.inputs.size()) + " values, given " +
         std::to_string(inputs.size()));
  for (size_t k = 0; k < inputs.size(); ++k) environment_[size_t(block.inputs[k])] = std::move(inputs[k]);
  runOps(block.ops, values_, environment_, run_);
  std::vector<Tensor> out;
  // Copied, not moved: a block may yield one value twice, or an outer value still needed later,
  // and a move would leave that slot empty. The copy shares storage, so no elements are
  // duplicated.
  for (int v : block.outputs) out.push_back(environment_[size_t(v)]);
  return out;
}

DType OpContext::declaredDType(size_t index) const { return values_[size_t(op_.outputs.at(index))].dtype; }

void OpContext::setOutput(size_t index, Tensor tensor) {
  if (index >= op_.outputs.size()) fail("declares fewer outputs than the op produces");
  const ValueInfo& info = values_[size_t(op_.outputs[index])];
  // Float dtypes stand in for one another because they are all held as 32-bit floats: an fp32
  // result for an output declared fp16 is only relabelled below, without rounding. Other dtypes
  // must match exactly, so int32 for a declared bool fails.
  bool sameKind = tensor.dtype == info.dtype || (isFloat(tensor.dtype) && isFloat(info.dtype));
  if (!sameKind)
    fail("produces " + std::string(dtypeName(tensor.dtype)) + " for '" + info.name + "', declared " + dtypeName(info.dtype));
  tensor.dtype = info.dtype;
  // Ranks must agree, and a negative declared dimension accepts any size: declared [?, 3] takes
  // [7, 3] but refuses [7, 4] and [3]. Testing `fits` first in the loop keeps it from indexing
  // shapes of unequal rank.
  bool fits = info.dims.size() == tensor.shape.size();
  for (size_t k = 0; fits && k < info.dims.size(); ++k) fits = info.dims[k] < 0 || info.dims[k] == tensor.shape[k];
  if (!fits)
    fail("computes shape " + shapeText(tensor.shape) + " for '" + info.name + "', declared " + shapeText(info.dims));
  environment_[size_t(op_.outputs[index])] = std::move(tensor);
}

// Accepts -rank to rank - 1. With rank 4, -1 becomes 3, while -5 becomes -1 and fails; rank 0 has
// no valid axis. The message quotes the axis as given.
int64_t normaliseAxis(const OpContext& context, int64_t axis, int64_t rank) {
  int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) context.fail("axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
  return a;
}

// Aligns the shapes at their last dimension and treats missing leading ones as 1: [4, 1, 3] with
// [5, 3] gives [4, 5, 3]. A 1 yields to the other side even when that is 0, so [1] with [0] gives
// [0].
Shape broadcastShapes(const OpContext& context, const Shape& a, const Shape& b) {
  size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (size_t k = 0; k < rank; ++k) {
    int64_t x = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
    int64_t y = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
    if (x != y && x != 1 && y != 1) context.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
    out[k] = x == 1 ? y : x;
  }
  return out;
}

Kernel findKernel(std::string_view type) {
  // Filled on the first call and only read afterwards. If two families list the same type, the
  // later one in this list wins. std::less<> lets a string_view be looked up without building a
  // std::string.
  static const std::map<std::string, Kernel, std::less<>> table = [] {
    std::map<std::string, Kernel, std::less<>> t;
    for (auto family : {elementwiseKernels, linalgKernels, layoutKernels, normalisationKernels, recurrentKernels,
                        miscKernels, controlKernels, stateKernels, gatherKernels, reversalKernels, poolingKernels,
                        quantizationKernels, activationKernels, localNormKernels, rearrangeKernels})
      for (const auto& entry : family()) t[entry.type] = entry.kernel;
    return t;
  }();
  auto it = table.find(type);
  // An unknown type gives null, so the result must be tested before it is called.
  return it == table.end() ? nullptr : it->second;
}

std::vector<Tensor> runGraph(const Graph& graph, std::vector<Tensor> inputs, StateStore* states, const RunOptions& options) {
  // Installed before the run allocates its tensors; the destructor puts the thread's previous pool
  // back, also when an op throws.
  BufferPool::Use pool(options.pool);
  std::vector<Tensor> environment(graph.values.size());
  // These copies share the graph's storage, so constants are not duplicated per call, and
  // releasing a slot during the run leaves the graph's own tensor intact.
  for (size_t v = 0; v < graph.constants.size(); ++v)
    if (graph.constants[v]) environment[v] = *graph.constants[v];
  // Inputs are matched by position. Too few make at() throw std::out_of_range; extra ones are
  // ignored.
  for (size_t k = 0; k < graph.inputs.size(); ++k) environment[size_t(graph.inputs[k])] = std::move(inputs.at(k));
  if (!graph.states.empty() && states == nullptr)
    throw MilError("function '" + graph.functionName + "' keeps states and needs a state to run");
  // Built anew for each call, so the loop budget starts full every time.
  RunContext run;
  run.states = states;
  run.loopIterationsLeft = options.loopIterations;
  run.products = options.products;
  run.parallel = Parallel(options.threads, options.placement);
  keepProductsOnThisThread();
  runOps(graph.ops, graph.values, environment, run);
  std::vector<Tensor> outputs;
  // Copies share storage and allow one value to be returned twice. Buffers that no output shares
  // are let go with the environment.
  for (int v : graph.outputs) outputs.push_back(environment[size_t(v)]);
  return outputs;
}

}  // namespace coreml::mil
