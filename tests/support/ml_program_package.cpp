/*
 * Assembles an ML Program as nested protobuf messages and hands the bytes to writeMLPackage. The
 * builder calls collect encoded inputs and operations; write() then nests them as block, function,
 * program and model, innermost first, since a message is copied when added. Values are linked by
 * name alone, so operations must be added in the order in which they depend on each other.
 * Constants are stored inside the program, which is why no weight file is written.
 */
#include "support/ml_program_package.h"

namespace support {
namespace {

constexpr uint64_t kArrayFloat32 = 65568;

ProtoMessage tensorType(MLProgramPackage::Type type, const std::vector<int64_t>& dims) {
  ProtoMessage tensor;
  tensor.varint(1, uint64_t(type));
  // A scalar has neither rank nor dimensions, only its element type; {1, 4} writes rank 2 and then
  // two dimension messages.
  if (!dims.empty()) tensor.varint(2, dims.size());
  for (const int64_t d : dims) {
    ProtoMessage dimension, size;
    dimension.message(1, size.varint(1, uint64_t(d)));
    tensor.message(3, dimension);
  }
  return ProtoMessage().message(1, tensor);
}

ProtoMessage named(const std::string& name, const ProtoMessage& type) {
  return ProtoMessage().bytes(1, name).message(2, type);
}

// `member` picks the typed list inside the tensor value and must fit `type`: the callers use 1 for
// floats, 2 for ints and 3 for booleans, while stringValue uses 4 for strings.
ProtoMessage immediate(MLProgramPackage::Type type, const std::vector<int64_t>& dims, uint32_t member,
                       const ProtoMessage& values) {
  ProtoMessage tensor, value;
  tensor.message(member, values);
  value.message(1, tensor);
  return ProtoMessage().message(2, tensorType(type, dims)).message(3, value);
}

ProtoMessage stringValue(const std::string& text) {
  ProtoMessage tensor, value;
  tensor.message(4, ProtoMessage().bytes(1, text));
  value.message(1, tensor);
  ProtoMessage type;
  type.message(1, ProtoMessage().varint(1, 2));  // string
  return ProtoMessage().message(2, type).message(3, value);
}

// Binds an argument to an existing value by its name rather than by an embedded literal.
ProtoMessage byName(const std::string& name) { return ProtoMessage().message(1, ProtoMessage().bytes(1, name)); }

ProtoMessage arrayFeature(const std::string& name, const std::vector<int64_t>& dims) {
  ProtoMessage array;
  array.packedVarints(1, std::vector<uint64_t>(dims.begin(), dims.end())).varint(2, kArrayFloat32);
  return ProtoMessage().bytes(1, name).message(3, ProtoMessage().message(5, array));
}

// Arguments go into map field 2 and attributes into map field 5. The label becomes the "name"
// attribute of every operation; `value` is given for constants only and becomes their "val"
// attribute.
ProtoMessage operation(const std::string& type, const std::string& label,
                       const std::vector<std::pair<std::string, ProtoMessage>>& arguments,
                       const ProtoMessage& output, const ProtoMessage* value) {
  ProtoMessage m;
  m.bytes(1, type);
  for (const auto& [key, argument] : arguments) m.entry(2, key, argument);
  m.message(3, output);
  m.entry(5, "name", stringValue(label));
  if (value) m.entry(5, "val", *value);
  return m;
}

}  // namespace

MLProgramPackage& MLProgramPackage::input(const std::string& name, const std::vector<int64_t>& dims) {
  // An input is needed twice: as a typed parameter of the function and, through its shape, in the
  // model description that write() builds.
  inputs_.push_back(named(name, tensorType(Type::fp32, dims)));
  inputShapes_.emplace_back(name, dims);
  return *this;
}

MLProgramPackage& MLProgramPackage::constant(const std::string& name, Type type, const std::vector<int64_t>& dims,
                                             uint32_t member, const ProtoMessage& values) {
  // A constant is an operation without arguments; its type is stated both in the value and in the
  // output, and both come from the same `type` and `dims`.
  const ProtoMessage value = immediate(type, dims, member, values);
  operations_.push_back(operation("const", name, {}, named(name, tensorType(type, dims)), &value));
  return *this;
}

MLProgramPackage& MLProgramPackage::intsConstant(const std::string& name, const std::vector<int64_t>& values) {
  // The length of the list becomes the only dimension. A negative value is sign-extended to 64
  // bits and takes ten bytes, the form protobuf uses for a negative int32.
  return constant(name, Type::int32, {int64_t(values.size())}, 2,
                  ProtoMessage().packedVarints(1, std::vector<uint64_t>(values.begin(), values.end())));
}

MLProgramPackage& MLProgramPackage::floatConstant(const std::string& name, float value) {
  return constant(name, Type::fp32, {}, 1, ProtoMessage().packedFloats(1, {value}));
}

MLProgramPackage& MLProgramPackage::boolConstant(const std::string& name, bool value) {
  return constant(name, Type::boolean, {}, 3, ProtoMessage().packedVarints(1, {value ? 1u : 0u}));
}

MLProgramPackage& MLProgramPackage::stringConstant(const std::string& name, const std::string& value) {
  // Strings bypass constant() because Type has no string entry and their text is a plain bytes
  // field, not a packed list.
  const ProtoMessage v = stringValue(value);
  ProtoMessage type;
  type.message(1, ProtoMessage().varint(1, 2));
  operations_.push_back(operation("const", name, {}, named(name, type), &v));
  return *this;
}

MLProgramPackage& MLProgramPackage::op(const std::string& type, const std::string& output, Type outputType,
                                       const std::vector<int64_t>& dims,
                                       const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::vector<std::pair<std::string, ProtoMessage>> bound;
  for (const auto& [parameter, value] : arguments) bound.emplace_back(parameter, byName(value));
  // The output name doubles as the operation's label, so later operations and write() refer to the
  // same name.
  operations_.push_back(operation(type, output, bound, named(output, tensorType(outputType, dims)), nullptr));
  return *this;
}

void MLProgramPackage::write(const std::filesystem::path& package, const std::string& output,
                             const std::vector<int64_t>& dims) const {
  ProtoMessage block;
  // The block returns `output` by name, so one of the operations has to produce it.
  block.bytes(2, output);
  for (const ProtoMessage& op : operations_) block.message(3, op);
  ProtoMessage function;
  for (const ProtoMessage& in : inputs_) function.message(1, in);
  // The opset name is written twice, as the function's choice and as the key of its block; the two
  // must match for the block to be found.
  function.bytes(2, "CoreML7").entry(3, "CoreML7", block);
  ProtoMessage program;
  program.varint(1, 1).entry(2, "main", function);

  ProtoMessage description;
  for (const auto& [name, shape] : inputShapes_) description.message(1, arrayFeature(name, shape));
  // The description repeats the output's shape, so `dims` has to agree with those given to the op
  // that produces it.
  description.message(10, arrayFeature(output, dims));
  ProtoMessage model;
  model.varint(1, 7).message(2, description).message(502, program);
  writeMLPackage(package, model.data());
}

}  // namespace support
