#pragma once
// Assembles the text of a one-function model.mil, line by line, for the
// test model builders:
//
//   support::MilText mil;
//   mil.floatScalar("two", 2).op("tensor<fp32, [1, 4]>", "y", "mul(x = x, y = two)");
//   writer.write(folder, mil.program("tensor<fp32, [1, 4]> x", "y"));
//
// Every op gets its SSA name as its `name` attribute. Not thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace support {

// "[1, 2, 3]"
std::string milShape(const std::vector<int64_t>& shape);
// "tensor<fp32, [1, 2]>"; an empty shape gives the bare dtype.
std::string milTensor(const std::string& dtype, const std::vector<int64_t>& shape);

class MilText {
 public:
  // "TYPE NAME = EXPRESSION[name = ...];"
  MilText& op(const std::string& type, const std::string& name, const std::string& expression);
  MilText& constant(const std::string& type, const std::string& name, const std::string& literal);
  MilText& ints(const std::string& name, const std::vector<int64_t>& values);  // tensor<int32, [n]>
  MilText& intScalar(const std::string& name, int64_t value);
  MilText& floatScalar(const std::string& name, float value);
  MilText& boolScalar(const std::string& name, bool value);
  MilText& stringScalar(const std::string& name, const std::string& value);
  MilText& floats(const std::string& name, const std::vector<float>& values, const std::vector<int64_t>& shape);
  // A float32 tensor stored in the weight file at `offset` (MLModelWriter::addFloat32).
  MilText& blobFloats(const std::string& name, const std::vector<int64_t>& shape, uint64_t offset);

  // The whole program: one function `main` of the given opset.
  std::string program(const std::string& params, const std::string& outputs,
                      const std::string& opset = "ios17") const;

 private:
  std::string body_;
};

}  // namespace support
