// Folds elementwise steps into the product before them: a linear layer,
// convolution or matrix product whose result feeds only an activation, a
// multiplication by a constant scalar or the addition of a tensor of its
// own shape (a residual) takes that step on, so the intermediate tensor is
// never written and read back. Only ops of the function body are fused;
// blocks of control flow run as written.
#include <algorithm>
#include <functional>

#include "coreml/mil/ops.h"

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
  std::vector<Op> kept;
  for (size_t k = 0; k < graph.ops.size(); ++k)
    if (!removed[k]) kept.push_back(std::move(graph.ops[k]));
  graph.ops = std::move(kept);
}

}  // namespace coreml::mil
