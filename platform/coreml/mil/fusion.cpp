// Folds elementwise steps into the product before them: a linear layer,
// convolution or matrix product whose result feeds only an activation, a
// multiplication by a constant scalar or the addition of a tensor of its
// own shape (a residual) takes that step on, so the intermediate tensor is
// never written and read back; a split in two whose halves meet again as
// first · sigmoid(second) (the gated linear unit) becomes one pass. Only ops of the function body are fused;
// blocks of control flow run as written.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "coreml/mil/ops.h"
#include "coreml/mil/vector_math.h"

namespace coreml::mil {

namespace {

const Argument* find(const Op& op, const char* name) {
  for (const auto& [key, a] : op.arguments)
    if (key == name) return &a;
  return nullptr;
}

int single(const Op& op, const char* name) {
  const Argument* a = find(op, name);
  return a && a->values.size() == 1 ? a->values.front() : -1;
}

bool fullyKnown(const ValueInfo& v) {
  return std::all_of(v.dims.begin(), v.dims.end(), [](int64_t d) { return d >= 0; });
}

// The constant float scalar `v` holds, if it is one.
bool scalarConstant(const Graph& g, int v, float& out) {
  if (v < 0 || !g.constants[size_t(v)]) return false;
  const Tensor& t = *g.constants[size_t(v)];
  if (!t.f || t.count() != 1) return false;
  out = t.fdata()[0];
  return true;
}

// y = a · sigmoid(b), a and b the halves of x along the split's axis.
void gluKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f) c.fail("x must be a float tensor");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  if (x.shape[size_t(axis)] % 2 != 0) c.fail("cannot split " + std::to_string(x.shape[size_t(axis)]) + " into 2 equal parts");
  Shape out = x.shape;
  out[size_t(axis)] /= 2;
  int64_t outer = 1, inner = 1, half = out[size_t(axis)];
  for (int64_t d = 0; d < axis; ++d) outer *= x.shape[size_t(d)];
  for (int64_t d = axis + 1; d < x.rank(); ++d) inner *= x.shape[size_t(d)];
  Tensor r = allocate(x.dtype, out);
  const float* in = x.fdata();
  float* o = r.fmut();
  // For each outer index the two halves and the result are contiguous runs.
  const int64_t run = half * inner;
  c.parallel().forRange(outer * run, 16384, [&](int64_t first, int64_t last) {
    while (first < last) {
      const int64_t p = first / run, k = first % run, count = std::min(last - first, run - k);
      const float* a = in + p * 2 * run + k;
      vmath::gated(a, a + run, o + first, count);
      first += count;
    }
  });
  c.setOutput(0, std::move(r));
}

}  // namespace

void fuseElementwise(Graph& graph) {
  std::vector<int> uses(graph.values.size(), 0), definedAt(graph.values.size(), -1);
  std::function<void(const std::vector<Op>&)> count = [&](const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      for (const auto& [key, a] : op.arguments)
        for (int v : a.values) ++uses[size_t(v)];
      for (const auto& b : op.blocks) {
        count(b.ops);
        for (int v : b.outputs) ++uses[size_t(v)];
      }
    }
  };
  count(graph.ops);
  for (int v : graph.outputs) ++uses[size_t(v)];
  for (size_t k = 0; k < graph.ops.size(); ++k)
    for (int v : graph.ops[k].outputs) definedAt[size_t(v)] = int(k);
  // Each value's single reader among the body's ops.
  std::vector<int> reader(graph.values.size(), -1);
  for (size_t k = 0; k < graph.ops.size(); ++k)
    for (const auto& [key, a] : graph.ops[k].arguments)
      for (int v : a.values) reader[size_t(v)] = int(k);

  std::vector<bool> removed(graph.ops.size(), false);
  for (size_t k = 0; k < graph.ops.size(); ++k) {
    Op& op = graph.ops[k];
    if (removed[k] || (op.type != "linear" && op.type != "conv" && op.type != "matmul") || op.outputs.size() != 1) continue;
    while (true) {
      int out = op.outputs.front();
      const ValueInfo& produced = graph.values[size_t(out)];
      if (uses[size_t(out)] != 1 || reader[size_t(out)] < 0 || !isFloat(produced.dtype)) break;
      size_t j = size_t(reader[size_t(out)]);
      const Op& next = graph.ops[j];
      if (next.outputs.size() != 1 || !next.blocks.empty()) break;
      const ValueInfo& result = graph.values[size_t(next.outputs.front())];
      if (!isFloat(result.dtype) || result.dims != produced.dims) break;
      FusedStep step;
      bool fits = false;
      const std::string& t = next.type;
      if ((t == "relu" || t == "silu" || t == "sigmoid" || t == "tanh") && next.arguments.size() == 1 && single(next, "x") == out) {
        step.kind = t == "relu" ? FusedStep::Kind::relu : t == "silu" ? FusedStep::Kind::silu
                    : t == "sigmoid" ? FusedStep::Kind::sigmoid : FusedStep::Kind::tanh;
        fits = true;
      } else if (t == "gelu" && single(next, "x") == out) {
        int mode = single(next, "mode");
        std::string name = mode < 0 ? "EXACT" : graph.constants[size_t(mode)] ? graph.constants[size_t(mode)]->s : "";
        if (name == "EXACT" || name == "TANH_APPROXIMATION") {
          step.kind = name == "EXACT" ? FusedStep::Kind::geluErf : FusedStep::Kind::geluTanh;
          fits = next.arguments.size() == (mode < 0 ? 1u : 2u);
        }
      } else if ((t == "mul" || t == "add") && next.arguments.size() == 2) {
        int x = single(next, "x"), y = single(next, "y");
        int other = x == out ? y : y == out ? x : -1;
        if (other >= 0 && other != out) {
          float factor;
          if (t == "mul" && scalarConstant(graph, other, factor)) {
            step.kind = FusedStep::Kind::scale;
            step.alpha = factor;
            fits = true;
          } else if (t == "add" && graph.values[size_t(other)].dims == produced.dims && fullyKnown(produced) &&
                     isFloat(graph.values[size_t(other)].dtype) && definedAt[size_t(other)] < int(k)) {
            // The operand must exist when the product runs.
            step.kind = FusedStep::Kind::add;
            step.value = other;
            fits = true;
          }
        }
      }
      if (!fits) break;
      op.fused.push_back(step);
      op.outputs = next.outputs;
      for (int v : op.outputs) definedAt[size_t(v)] = int(k);
      removed[j] = true;
    }
  }
  // The gated linear unit: split in two, a sigmoid of the second half and
  // the product with the first become one pass.
  for (size_t k = 0; k < graph.ops.size(); ++k) {
    Op& split = graph.ops[k];
    if (removed[k] || split.type != "split" || split.outputs.size() != 2 || find(split, "split_sizes")) continue;
    int numSplits = single(split, "num_splits");
    if (numSplits >= 0 && (!graph.constants[size_t(numSplits)] || !graph.constants[size_t(numSplits)]->i ||
                           graph.constants[size_t(numSplits)]->idata()[0] != 2))
      continue;
    int a = split.outputs[0], b = split.outputs[1];
    if (uses[size_t(a)] != 1 || uses[size_t(b)] != 1 || reader[size_t(b)] < 0 || reader[size_t(a)] < 0) continue;
    size_t s = size_t(reader[size_t(b)]), m = size_t(reader[size_t(a)]);
    const Op& sigmoid = graph.ops[s];
    if (removed[s] || sigmoid.type != "sigmoid" || sigmoid.arguments.size() != 1 || sigmoid.outputs.size() != 1) continue;
    int gate = sigmoid.outputs.front();
    if (uses[size_t(gate)] != 1 || reader[size_t(gate)] != int(m)) continue;
    const Op& mul = graph.ops[m];
    if (removed[m] || mul.type != "mul" || mul.arguments.size() != 2 || mul.outputs.size() != 1) continue;
    int x = single(mul, "x"), y = single(mul, "y");
    if (!((x == a && y == gate) || (x == gate && y == a))) continue;
    if (!isFloat(graph.values[size_t(a)].dtype) || graph.values[size_t(mul.outputs.front())].dims != graph.values[size_t(a)].dims)
      continue;
    split.type = "split+sigmoid+mul";
    split.kernel = gluKernel;
    split.outputs = mul.outputs;
    removed[s] = removed[m] = true;
  }
  std::vector<Op> kept;
  for (size_t k = 0; k < graph.ops.size(); ++k)
    if (!removed[k]) kept.push_back(std::move(graph.ops[k]));
  graph.ops = std::move(kept);
}

}  // namespace coreml::mil
