// Parses arbitrary text as a program, builds every function without weights
// and, when its inputs are small and fully shaped, runs it on zeros: any
// input must end in a MilError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"

namespace {

constexpr int64_t kMaxInputElements = 4096;
// Loops end sooner than in a prediction, which keeps each run short.
constexpr int64_t kLoopIterations = 4096;

void runOnZeros(const coreml::mil::Graph& graph) {
  std::vector<coreml::mil::Tensor> inputs;
  for (int v : graph.inputs) {
    const auto& info = graph.values[size_t(v)];
    coreml::mil::Shape shape;
    int64_t count = 1;
    for (int64_t d : info.dims) {
      if (d < 0 || d > kMaxInputElements) return;
      count *= d;
      if (count > kMaxInputElements) return;
      shape.push_back(d);
    }
    if (info.dtype == coreml::mil::DType::string) return;
    auto t = coreml::mil::allocate(info.dtype, shape);
    for (int64_t k = 0; k < count; ++k) {
      if (t.f) t.fmut()[k] = 0;
      else if (t.i) t.imut()[k] = 0;
    }
    inputs.push_back(std::move(t));
  }
  coreml::mil::RunOptions options;
  options.loopIterations = kLoopIterations;
  coreml::mil::runGraph(graph, std::move(inputs), nullptr, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzzer's memory bound is 2 GB: a legal 4 GiB tensor (a fill of a
  // huge constant shape) must end in the executor's refusal, not in an
  // out-of-memory report.
  static const bool limited = (coreml::mil::limitTensorBytes(int64_t(256) << 20), true);
  (void)limited;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto program = coreml::mil::parseProgram(text);
    for (const auto& f : program.functions) {
      try {
        runOnZeros(coreml::mil::buildGraph(program, f.name, nullptr));
      } catch (const coreml::mil::MilError&) {
      }
    }
  } catch (const coreml::mil::MilError&) {
  }
  return 0;
}
