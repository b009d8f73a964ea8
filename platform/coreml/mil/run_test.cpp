// The interpreter's per-call limits, seen through programs run directly on
// the graph.
#include <gtest/gtest.h>

#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"

namespace coreml::mil {
namespace {

// Counts to four in an outer loop whose body counts to four in an inner one:
// 4 outer and 16 inner iterations, 20 in all.
const char* kNestedLoops = R"(program(1.3)
{
  func main<ios18>(tensor<int32, []> start) {
    int32 one = const()[name = string("one"), val = int32(1)];
    int32 four = const()[name = string("four"), val = int32(4)];
    tensor<int32, []> i_out, tensor<int32, []> total = while_loop(loop_vars = (start, start))
      (tensor<int32, []> i, tensor<int32, []> t) {
        tensor<bool, []> more = less(x = i, y = four);
      } -> (more)
      (tensor<int32, []> i_b, tensor<int32, []> t_b) {
        tensor<int32, []> i_n = add(x = i_b, y = one);
        tensor<int32, []> j_out, tensor<int32, []> t_n = while_loop(loop_vars = (start, t_b))
          (tensor<int32, []> j, tensor<int32, []> u) {
            tensor<bool, []> inner = less(x = j, y = four);
          } -> (inner)
          (tensor<int32, []> j_b, tensor<int32, []> u_b) {
            tensor<int32, []> j_n = add(x = j_b, y = one);
            tensor<int32, []> u_n = add(x = u_b, y = one);
          } -> (j_n, u_n);
      } -> (i_n, t_n);
  } -> (total);
}
)";

TEST(RunGraph, NestedLoopsDrawOnOneBudgetPerCall) {
  Graph graph = buildGraph(parseProgram(kNestedLoops), "main", nullptr);
  auto run = [&](int64_t budget) {
    RunOptions options;
    options.loopIterations = budget;
    return runGraph(graph, {scalarInt(DType::int32, 0)}, nullptr, options);
  };
  auto out = run(20);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].idata()[0], 16);
  try {
    run(19);
    ADD_FAILURE() << "ran past its budget";
  } catch (const MilError& e) {
    EXPECT_NE(std::string(e.what()).find("more iterations than one prediction may"), std::string::npos) << e.what();
  }
  // The budget is the call's own: the next call starts afresh.
  EXPECT_EQ(run(20)[0].idata()[0], 16);
}

}  // namespace
}  // namespace coreml::mil
