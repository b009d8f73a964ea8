/*
 * Builds the text of a MIL program by appending statements to one string, each helper turning its
 * C++ values into a literal and returning the builder for chaining. Statements stay in call order,
 * so a value has to be appended before an op that names it. program() wraps the text collected so
 * far in a function and leaves it in place.
 */
#include "support/mil_text.h"

#include "support/ml_model_writer.h"

namespace support {

MilText& MilText::op(const std::string& type, const std::string& name, const std::string& expression) {
  body_ += mil::line(type, name, expression);
  return *this;
}

MilText& MilText::constant(const std::string& type, const std::string& name, const std::string& literal) {
  body_ += mil::constant(type, name, literal);
  return *this;
}

MilText& MilText::ints(const std::string& name, const std::vector<int64_t>& values) {
  body_ += mil::intTensor(name, values);
  return *this;
}

MilText& MilText::intScalar(const std::string& name, int64_t value) {
  return constant("int32", name, std::to_string(value));
}

MilText& MilText::floatScalar(const std::string& name, float value) { return constant("fp32", name, milFloat(value)); }

MilText& MilText::boolScalar(const std::string& name, bool value) {
  return constant("bool", name, value ? "true" : "false");
}

MilText& MilText::stringScalar(const std::string& name, const std::string& value) {
  return constant("string", name, "\"" + value + "\"");
}

// An empty shape gives the bare type fp32 and a single literal, so this also writes scalars.
MilText& MilText::floats(const std::string& name, const std::vector<float>& values, const std::vector<int64_t>& shape) {
  return constant(milTensor("fp32", shape), name, milFloats(values, shape));
}

// The offset names the blob's record, not its data; the path matches where MLModelWriter::write
// puts the weight file.
MilText& MilText::blobFloats(const std::string& name, const std::vector<int64_t>& shape, uint64_t offset) {
  return constant(milTensor("fp32", shape), name,
                  "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                      std::to_string(offset) + "))");
}

std::string MilText::program(const std::string& params, const std::string& outputs, const std::string& opset) const {
  return "program(1.3)\n{\n    func main<" + opset + ">(" + params + ") {\n" + body_ + "        } -> (" + outputs +
         ");\n}\n";
}

}  // namespace support
