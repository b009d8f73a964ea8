#pragma once
// Pieces of model.mil text for the test model builders: a one-function
// program, an op line, a constant, integer lists; and MilText, which
// assembles a program line by line.
//
//   support::mil::program("tensor<fp32, [1]> x", mil::line("tensor<fp32, [1]>", "y",
//                         "add(x = x, y = x)"), "y");
//
//   support::MilText text;
//   text.floatScalar("two", 2).op("tensor<fp32, [1, 4]>", "y", "mul(x = x, y = two)");
//   writer.write(folder, text.program("tensor<fp32, [1, 4]> x", "y"));

#include <cstdint>
#include <string>
#include <vector>

namespace support::mil {

inline std::string program(const std::string& params, const std::string& body, const std::string& outputs) {
  return "program(1.3)\n{\n    func main<ios17>(" + params + ") {\n" + body + "        } -> (" + outputs +
         ");\n}\n";
}

// One op: `declaration name = expression[name = ...]`.
inline std::string line(const std::string& declaration, const std::string& name, const std::string& expression) {
  return "            " + declaration + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

inline std::string constant(const std::string& type, const std::string& name, const std::string& value) {
  return "            " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "(" +
         value + ")];\n";
}

inline std::string ints(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t k = 0; k < values.size(); ++k) out += (k ? ", " : "") + std::to_string(values[k]);
  return out + "]";
}

inline std::string intTensor(const std::string& name, const std::vector<int64_t>& values) {
  return constant("tensor<int32, [" + std::to_string(values.size()) + "]>", name, ints(values));
}

// "tensor<fp32, [1, 2, 3]>"
inline std::string tensorType(const std::string& dtype, const std::vector<int64_t>& shape) {
  std::string dims = ints(shape);
  return "tensor<" + dtype + ", " + dims + ">";
}

}  // namespace support::mil

namespace support {

// A tensor type, or the bare dtype for an empty shape (a scalar).
inline std::string milTensor(const std::string& dtype, const std::vector<int64_t>& shape) {
  return shape.empty() ? dtype : mil::tensorType(dtype, shape);
}

// Every op gets its SSA name as its `name` attribute. Not thread-safe.
class MilText {
 public:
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
