// Control flow: cond runs one of its two blocks; while_loop runs its body
// while the condition block says so, drawing on the call's iteration budget
// so that a hostile program cannot spin forever, however its loops nest.
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

bool truth(const OpContext& c, const Tensor& t, const char* what) {
  if (t.count() != 1 || !t.i || t.dtype != DType::boolean) c.fail(std::string(what) + " must be one bool");
  return t.idata()[0] != 0;
}

void condKernel(OpContext& c) {
  if (c.op().blocks.size() != 2) c.fail("needs a true block and a false block");
  bool pred = truth(c, c.required("pred"), "pred");
  auto out = c.runBlock(pred ? 0 : 1, {});
  if (out.size() != c.outputCount()) c.fail("block returns " + std::to_string(out.size()) + " values, the op declares " + std::to_string(c.outputCount()));
  for (size_t k = 0; k < out.size(); ++k) c.setOutput(k, std::move(out[k]));
}

void whileLoopKernel(OpContext& c) {
  if (c.op().blocks.size() != 2) c.fail("needs a condition block and a body block");
  std::vector<Tensor> vars;
  for (const Tensor* t : c.tuple("loop_vars")) vars.push_back(*t);
  while (true) {
    auto more = c.runBlock(0, vars);
    if (more.size() != 1) c.fail("condition block must return one bool");
    if (!truth(c, more.front(), "the condition")) break;
    if (c.run().loopIterationsLeft-- <= 0)
      c.fail("the loops ran more iterations than one prediction may");
    auto next = c.runBlock(1, vars);
    if (next.size() != vars.size()) c.fail("body returns " + std::to_string(next.size()) + " values for " + std::to_string(vars.size()) + " loop variables");
    vars = std::move(next);
  }
  if (vars.size() != c.outputCount()) c.fail("has " + std::to_string(vars.size()) + " loop variables, declares " + std::to_string(c.outputCount()) + " outputs");
  for (size_t k = 0; k < vars.size(); ++k) c.setOutput(k, std::move(vars[k]));
}

}  // namespace

std::vector<KernelEntry> controlKernels() { return {{"cond", condKernel}, {"while_loop", whileLoopKernel}}; }

}  // namespace coreml::mil
