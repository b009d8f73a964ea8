#pragma once
// The fixture of the op tests: each case is a small program written by the
// test, loaded from its own folder, run on the case's inputs and compared
// with values computed by the test.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coreml/ml_error.h"
#include "coreml/ml_test_helpers.h"
#include "support/temp_home.h"

namespace coreml::testing {

struct Input {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
  MLMultiArrayDataType type = MLMultiArrayDataType::float32;
};

struct OpCase {
  std::string name;
  std::string params;
  std::string body;
  std::vector<Input> inputs;
  std::vector<int64_t> shape;
  std::vector<double> expected;
  std::string output = "y";
  double tolerance = 1e-5;
};

inline std::vector<float> fiota(int n, float start = 1) {
  std::vector<float> v;
  for (int k = 0; k < n; ++k) v.push_back(start + float(k));
  return v;
}

class MilOpTest : public support::TempHomeTest {
 protected:
  std::shared_ptr<MLFeatureProvider> runProgram(const std::string& text, const std::vector<Input>& inputs) {
    std::filesystem::path folder = tempHome.root() / ("case" + std::to_string(counter_++) + ".mlmodelc");
    writer.write(folder, text);
    auto model = MLModel::load(folder, {});
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
    for (const auto& in : inputs) arrays[in.name] = floats(in.shape, in.values, in.type);
    return run(*model, arrays);
  }

  void check(const std::vector<OpCase>& cases, const std::string& opset = "ios18") {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        auto out = runProgram(program(c.params, c.body, c.output, opset), c.inputs);
        auto y = output(*out, c.output);
        ASSERT_TRUE(y);
        EXPECT_EQ(y->shape(), c.shape);
        expectNear(values(*y), c.expected, c.tolerance);
      } catch (const MLModelError& e) {
        ADD_FAILURE() << e.description();
      }
    }
  }

  // The load or prediction error of a program expected to fail.
  std::string failure(const std::string& text, const std::vector<Input>& inputs) {
    try {
      runProgram(text, inputs);
    } catch (const MLModelError& e) {
      return e.description();
    }
    return "";
  }

  support::MLModelWriter writer;

 private:
  int counter_ = 0;
};

}  // namespace coreml::testing
