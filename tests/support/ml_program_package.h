#pragma once
// Writes a one-function ML Program as a model package (X.mlpackage), for
// tests of code that compiles packages on load: float32 inputs and output,
// constants, and ops whose arguments name earlier values. Independent of
// the layer under test.
//
//   support::MLProgramPackage package;
//   package.input("x", {1, 4}).floatConstant("two", 2)
//          .op("mul", "y", MLProgramPackage::Type::fp32, {1, 4}, {{"x", "x"}, {"y", "two"}});
//   package.write(dir / "Double.mlpackage", "y", {1, 4});
//
// Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/ml_package_writer.h"

namespace support {

class MLProgramPackage {
 public:
  enum class Type { boolean = 1, fp32 = 11, int32 = 23 };

  MLProgramPackage& input(const std::string& name, const std::vector<int64_t>& dims);  // fp32
  MLProgramPackage& intsConstant(const std::string& name, const std::vector<int64_t>& values);
  MLProgramPackage& floatConstant(const std::string& name, float value);
  MLProgramPackage& boolConstant(const std::string& name, bool value);
  MLProgramPackage& stringConstant(const std::string& name, const std::string& value);
  // `arguments`: parameter name and the name of the value passed.
  MLProgramPackage& op(const std::string& type, const std::string& output, Type outputType,
                       const std::vector<int64_t>& dims, const std::vector<std::pair<std::string, std::string>>& arguments);

  // The package with the float32 output `output` of shape `dims`.
  void write(const std::filesystem::path& package, const std::string& output, const std::vector<int64_t>& dims) const;

 private:
  MLProgramPackage& constant(const std::string& name, Type type, const std::vector<int64_t>& dims, uint32_t member,
                             const ProtoMessage& values);

  std::vector<ProtoMessage> inputs_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputShapes_;
  std::vector<ProtoMessage> operations_;
};

}  // namespace support
