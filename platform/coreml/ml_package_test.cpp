// Model packages: the wire-format reader on bytes written here, the worked
// example printed exactly, and packages written by the test compiled and
// run the same as hand-written compiled folders.
#include <nlohmann/json.hpp>

#include <functional>

#include "coreml/ml_error.h"
#include "coreml/ml_model.h"
#include "coreml/ml_test_helpers.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"
#include "coreml/package/model_spec.h"
#include "coreml/package/package_compiler.h"
#include "coreml/package/wire_reader.h"
#include "foundation/file_io.h"
#include "support/ml_package_writer.h"
#include "support/temp_home.h"

namespace coreml {
namespace {

using namespace coreml::testing;
using support::ProtoMessage;
namespace fs = std::filesystem;

std::string hex(const std::string& text) {
  std::string out;
  // Spaces are skipped between pairs, but the two digits of a byte must stand together. The bound
  // on k + 1 keeps substr from taking half a pair, so a single trailing digit is ignored.
  for (size_t k = 0; k + 1 < text.size();) {
    if (text[k] == ' ') {
      ++k;
      continue;
    }
    out += char(std::stoi(text.substr(k, 2), nullptr, 16));
    k += 2;
  }
  return out;
}

// The relu model of the format notes, byte for byte.
const std::string kReluModel = hex(
    "08 06 12 22 0a 0f 0a 01 78 1a 0a 2a 08 0a 02 01 03 10 a0 80 04 52 0f 0a 01 79 1a 0a 2a 08 0a 02 01 03 10 a0 80 04 "
    "b2 1f 8a 01 "
    "08 01 12 85 01 0a 04 6d 61 69 6e 12 7d "
    "0a 17 0a 01 78 12 12 0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 03 "
    "12 07 43 6f 72 65 4d 4c 35 "
    "1a 59 0a 07 43 6f 72 65 4d 4c 35 12 4e 12 01 79 1a 49 0a 04 72 65 6c 75 "
    "12 0a 0a 01 78 12 05 0a 03 0a 01 78 "
    "1a 17 0a 01 79 12 12 0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 03 "
    "2a 1c 0a 04 6e 61 6d 65 12 14 12 04 0a 02 08 02 1a 0c 0a 0a 22 08 0a 06 72 65 6c 75 5f 30");

// Compared as a whole with the printed program, so indentation, the order of attributes and the
// final newline are all part of the expectation.
const char* kReluText =
    "program(1.0)\n"
    "{\n"
    "    func main<ios15>(tensor<fp32, [1, 3]> x) {\n"
    "            tensor<fp32, [1, 3]> y = relu(x = x)[name = tensor<string, []>(\"relu_0\")];\n"
    "        } -> (y);\n"
    "}\n";

TEST(ModelPackageReader, WorkedExamplePrintsExactly) {
  // Checks the length first, so a slip in the hex text or in hex() is reported here and not as a
  // decoding error.
  ASSERT_EQ(kReluModel.size(), 180u);
  auto spec = package::decodeModel(kReluModel);
  EXPECT_EQ(spec.specificationVersion, 6);
  EXPECT_EQ(package::programText(spec), kReluText);
  auto metadata = nlohmann::json::parse(package::metadataText(spec, "Relu"));
  // The metadata is an array whose first entry describes the model; without this assertion the
  // lookups below could index something else.
  ASSERT_TRUE(metadata.is_array());
  EXPECT_EQ(metadata[0]["mlProgramOperationTypeHistogram"], nlohmann::json({{"Relu", 1}}));
  EXPECT_EQ(metadata[0]["inputSchema"][0]["shape"], "[1, 3]");
  EXPECT_EQ(metadata[0]["outputSchema"][0]["dataType"], "Float32");
}

// Decoding `bytes` throws MilError whose message holds `expected`.
void expectRefused(const std::string& bytes, const std::string& expected) {
  try {
    package::decodeModel(bytes);
    // Reached only when decoding returned normally. ADD_FAILURE records the failure without
    // throwing, so the handler below does not see it.
    ADD_FAILURE() << "decoded";
  } catch (const mil::MilError& e) {
    // A substring is enough, so a case can state just the part of the message that identifies its
    // fault. Any other exception type escapes and fails the test.
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

// A tag's low three bits are the wire type and the rest is the field number, so 0b is field 1 with
// type 3 and 02 is field 0 with type 2. The truncated varint is reported at offset 1 because the
// tag fills offset 0. The huge length is the largest 64-bit value, which would wrap if it were
// added to a position; it has to be compared with the bytes left.
TEST(ModelPackageReader, WireFaultsAreRefused) {
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"truncated varint", hex("08 80"), "truncated varint at offset 1"},
      {"overlong varint", hex("08 ff ff ff ff ff ff ff ff ff 02"), "overlong varint"},
      {"length past the end", hex("12 05 0a 01"), "length 5, 2 bytes left"},
      {"huge length", hex("12 ff ff ff ff ff ff ff ff ff 01"), "bytes left"},
      {"field 0", hex("02 00"), "field number 0"},
      {"group", hex("0b"), "wire type 3"},
      {"wire 6", hex("0e"), "wire type 6"},
      {"wrong wire type", hex("0a 01 01"), "Model.specificationVersion has wire type 2, expected 0"},
      {"not an ML Program", hex("08 06 e2 1f 00"), "not an ML Program"},
      {"no program", hex("08 06"), "no field 502"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, since all cases fail through the same lines of
    // expectRefused().
    SCOPED_TRACE(c.name);
    expectRefused(c.bytes, c.expected);
  }
}

TEST(ModelPackageReader, PackedAndUnpackedShapesAgreeAndUnknownFieldsAreSkipped) {
  // One shape, [1, 3], written three ways: packed into one field, as two separate varints, and as
  // a packed part followed by a separate varint. A protobuf reader must accept each form and join
  // the parts in order.
  for (const std::string& shape : {hex("0a 02 01 03"), hex("08 01 08 03"), hex("0a 01 01 08 03")}) {
    // Appends the element type as field 2. Its varint is 32 + 4*16384 = 65568, the value of
    // MLMultiArrayDataType::float32.
    std::string body = shape + hex("10 a0 80 04");
    ProtoMessage type;
    // A nested message and a byte string look the same on the wire, so the prepared bytes can
    // stand in for a message in field 5.
    type.bytes(5, body);
    ProtoMessage feature;
    // Fields 99, 98 and 97 are the unknown ones. They use a varint, a fixed 32-bit value and a
    // length-delimited string, so skipping is exercised for three wire types.
    feature.bytes(1, "x").message(3, type).varint(99, 7).fixed32(98, 1).bytes(97, "skip");
    ProtoMessage description;
    description.message(1, feature);
    // The description's length is written as a single byte, which is a valid varint only below
    // 128. A longer description here would need a second length byte.
    std::string model = hex("08 06") + std::string(hex("12")) + char(description.data().size()) + description.data() +
                        kReluModel.substr(kReluModel.find(hex("b2 1f")));
    auto spec = package::decodeModel(model);
    // Stops the test before inputs[0] is read if the feature was lost.
    ASSERT_EQ(spec.inputs.size(), 1u);
    EXPECT_EQ(spec.inputs[0].shape, (std::vector<int64_t>{1, 3}));
  }
}

// Every text of the description reaches metadata.json, whose writer takes
// well-formed UTF-8 only: the decoder refuses anything else, naming the
// field, and passes every well-formed scalar through.
TEST(ModelPackageReader, TextsMustBeWellFormedUtf8) {
  // Cuts the program field out of the worked example, from its tag to the end. This works because
  // the program is the last field and its two tag bytes do not occur earlier.
  const std::string program = kReluModel.substr(kReluModel.find(hex("b2 1f")));
  // Builds a complete model with the three texts under test: a feature name, the author and a
  // user-defined value. Everything else stays valid, so a refusal can only come from one of them.
  auto model = [&](const std::string& featureName, const std::string& author, const std::string& userValue) {
    std::string array = hex("0a 02 01 03 10 a0 80 04");
    ProtoMessage metadata;
    // Field 100 is a map, which protobuf encodes as repeated entries with the key in field 1 and
    // the value in field 2.
    metadata.bytes(3, author).message(100, ProtoMessage().bytes(1, "note").bytes(2, userValue));
    ProtoMessage description;
    description.message(1, ProtoMessage().bytes(1, featureName).message(3, ProtoMessage().bytes(5, array))).message(100, metadata);
    // Protobuf messages can be joined byte by byte, so the ready-made program field is simply
    // appended after the version and description.
    return ProtoMessage().varint(1, 6).message(2, description).data() + program;
  };
  // Each entry breaks a different rule of UTF-8: bytes that can't start a character, forms longer
  // than needed, surrogates, values past the last code point, and missing or stray continuation
  // bytes.
  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"lead byte F5", "\xf5\x80\x80\x80"},
      {"lead byte FF", "a\xff"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"lone continuation", "\x80"},
      {"cut short", "ab\xe2\x82"},
  };
  // The slot is the index in texts[] that receives the bad bytes, paired with the message the
  // decoder must give for that field.
  struct Field {
    const char* expected;
    int slot;
  } fields[] = {{"FeatureDescription.name is not valid UTF-8", 0}, {"Metadata field is not valid UTF-8", 1}, {"value is not valid UTF-8", 2}};
  for (const auto& field : fields) {
    for (const auto& b : bad) {
      SCOPED_TRACE(std::string(field.expected) + ", " + b.name);
      // The array is rebuilt on each pass, so just one text is bad at a time and the message has
      // to name that one. Three fields and eight byte strings make 24 combinations.
      std::string texts[3] = {"x", "someone", "fine"};
      texts[field.slot] = b.bytes;
      try {
        package::decodeModel(model(texts[0], texts[1], texts[2]));
        ADD_FAILURE() << "decoded";
      } catch (const mil::MilError& e) {
        EXPECT_NE(std::string(e.what()).find(field.expected), std::string::npos) << e.what();
      }
    }
  }
  // The edges of each length decode and print as they came.
  const std::string good = "\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf";
  // The string holds the first and last characters of the encoded lengths, and both neighbours of
  // the surrogate range, so a check that is off by one at a boundary fails here.
  auto spec = package::decodeModel(model("x", good, good));
  auto metadata = nlohmann::json::parse(package::metadataText(spec, "Edges"));
  EXPECT_EQ(metadata[0]["author"], good);
  EXPECT_EQ(metadata[0]["userDefinedMetadata"]["note"], good);
}

// MIL.proto builders.
ProtoMessage tensorType(int dataType, const std::vector<int64_t>& dims) {
  ProtoMessage t;
  t.varint(1, uint64_t(dataType));
  // The rank is left out for a scalar, as protobuf omits a zero by default. For {2, 3} it is 2,
  // followed by two dimension messages.
  if (!dims.empty()) t.varint(2, dims.size());
  for (int64_t d : dims) {
    ProtoMessage dim, inner;
    // A dimension is either known, in field 1 with its size, or unknown, in field 2 with nothing
    // inside. Passing -1 selects the unknown form, so {1, -1} describes one row of any width.
    if (d >= 0) dim.message(1, inner.varint(1, uint64_t(d)));
    else dim.message(2, inner);
    t.message(3, dim);
  }
  return t;
}
// A value type is a choice between kinds, and field 1 is the tensor. Tests that need a tuple,
// dictionary or state type fill field 3, 4 or 5 themselves.
ProtoMessage valueType(const ProtoMessage& tensor) { return ProtoMessage().message(1, tensor); }
// Serves both function inputs and operation outputs, which share the layout of a name followed by
// a type.
ProtoMessage named(const std::string& name, const ProtoMessage& type) { return ProtoMessage().bytes(1, name).message(2, type); }

// Builds a constant stored in the model itself. `member` is the field that holds the elements and
// must suit the data type: the callers use 1 for floats, 2 for integers, 4 for strings and 7 for
// raw bytes.
ProtoMessage tensorValue(int dataType, const std::vector<int64_t>& dims, uint32_t member, const ProtoMessage& values) {
  ProtoMessage tensor, immediate;
  tensor.message(member, values);
  immediate.message(1, tensor);
  return ProtoMessage().message(2, valueType(tensorType(dataType, dims))).message(3, immediate);
}
// Empty dims make this a scalar string, the form an operation's name attribute must have.
ProtoMessage stringValue(const std::string& s) { return tensorValue(2, {}, 4, ProtoMessage().bytes(1, s)); }
ProtoMessage floatValues(const std::vector<int64_t>& dims, const std::vector<float>& v) {
  return tensorValue(11, dims, 1, ProtoMessage().packedFloats(1, v));
}
ProtoMessage intValues(const std::vector<int64_t>& dims, const std::vector<int64_t>& v) {
  // Negative numbers go to the wire as their 64-bit two's complement, so -1 becomes the largest
  // uint64_t and takes a ten-byte varint, as protobuf expects for signed integers.
  std::vector<uint64_t> raw(v.begin(), v.end());
  return tensorValue(23, dims, 2, ProtoMessage().packedVarints(1, raw));
}
// Puts a file reference in field 5 where tensorValue() puts an immediate in field 3. The declared
// type must still give the shape, since the reference holds just a path and an offset.
ProtoMessage blobValue(int dataType, const std::vector<int64_t>& dims, const std::string& file, uint64_t offset) {
  ProtoMessage blob;
  blob.bytes(1, file).varint(2, offset);
  return ProtoMessage().message(2, valueType(tensorType(dataType, dims))).message(5, blob);
}
// An argument binds either a name, in field 1 of the binding, or a literal value, in field 2;
// byName() and byValue() build the two forms.
ProtoMessage byName(const std::string& name) { return ProtoMessage().message(1, ProtoMessage().bytes(1, name)); }
ProtoMessage byValue(const ProtoMessage& value) { return ProtoMessage().message(1, ProtoMessage().message(2, value)); }

// A compact description of one operation, so tests can list a program as nested braces. `label`
// becomes the name attribute, and `val` is set just for const operations.
struct OpSpec {
  std::string type, label;
  std::vector<std::pair<std::string, ProtoMessage>> inputs;
  std::vector<ProtoMessage> outputs;
  std::optional<ProtoMessage> val;
};
ProtoMessage operation(const OpSpec& op) {
  ProtoMessage m;
  m.bytes(1, op.type);
  // Inputs are written as map entries in the order given here.
  for (const auto& [key, argument] : op.inputs) m.entry(2, key, argument);
  for (const auto& out : op.outputs) m.message(3, out);
  m.entry(5, "name", stringValue(op.label));
  // An operation without a constant must not carry an empty val attribute, hence the optional.
  if (op.val) m.entry(5, "val", *op.val);
  return m;
}
ProtoMessage function(const std::string& opset, const std::vector<ProtoMessage>& inputs, const std::vector<OpSpec>& ops,
                      const std::vector<std::string>& outputs) {
  ProtoMessage block;
  // Output names go in field 2 and operations in field 3. The fields may come in either order, but
  // the operations keep their own sequence, which is the order they run in.
  for (const auto& o : outputs) block.bytes(2, o);
  for (const auto& op : ops) block.message(3, operation(op));
  ProtoMessage f;
  for (const auto& in : inputs) f.message(1, in);
  // The opset is written twice, as the function's own opset and as the key of its block, and the
  // two have to agree for the block to be found.
  f.bytes(2, opset).entry(3, opset, block);
  return f;
}
ProtoMessage arrayFeature(const std::string& name, const std::vector<uint64_t>& shape, uint64_t dataType, bool state = false) {
  ProtoMessage array;
  array.packedVarints(1, shape).varint(2, dataType);
  ProtoMessage type;
  // A state wraps its array one level deeper, in field 8, while a plain multi-array sits directly
  // in field 5.
  if (state) type.message(8, ProtoMessage().message(1, array));
  else type.message(5, array);
  return ProtoMessage().bytes(1, name).message(3, type);
}

// Used both in packages and in the hand-written program, so the two name the same weight file. A
// path without the @model_path/ prefix is refused, as the package fault cases show.
const std::string kWeights = "@model_path/weights/weight.bin";

TEST(ModelPackageReader, NamesMustBeIdentifiers) {
  // Names are printed into the program text without quotes, so one that contains syntax would
  // change the program. The first case would end its statement and begin another; the function
  // case would close one function and open a second.
  auto fp32 = valueType(tensorType(11, {2}));
  struct Case {
    std::string name, function, op, output;
  } cases[] = {
      {"op type", "main", "relu(x = x)[name = string(\"a\")]; tensor<fp32, [2]> z = relu", "y"},
      {"value name", "main", "relu", "y z"},
      {"function name", "main<ios17>() {} -> (); func other", "relu", "y"},
      {"empty", "main", "relu", ""},
      {"op type that reads as a type", "main", "fp16", "y"},
      {"value name that reads as a type", "main", "relu", "tensor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoMessage program;
    // The case's function name is the map key, its operation type goes into the only operation,
    // and its output name is both declared and returned, so the program is consistent apart from
    // the name.
    program.varint(1, 1).entry(2, c.function,
                               function("CoreML7", {named("x", fp32)}, {{c.op, "op", {{"x", byName("x")}}, {named(c.output, fp32)}}}, {c.output}));
    try {
      package::decodeModel(ProtoMessage().varint(1, 7).message(502, program).data());
      ADD_FAILURE() << "decoded";
    } catch (const mil::MilError& e) {
      std::string message = e.what();
      // Two messages are accepted because the cases break two rules: some names have characters a
      // name can't have, while fp16 and tensor are spelled correctly but read as types.
      EXPECT_TRUE(message.find("is not a valid name") != std::string::npos || message.find("is a type word") != std::string::npos) << message;
    }
  }
}


// An entry with no key would print as a program that does not load.
TEST(ModelPackageReader, EntriesAndValuesNeedNames) {
  auto fp32 = valueType(tensorType(11, {2}));
  // Builds a valid function around one relu and then lets `extra` append to the operation. Map
  // entries are repeated fields, so an appended entry is added beside the good ones and does not
  // replace them.
  auto relu = [&](const std::function<void(ProtoMessage&)>& extra, const ProtoMessage& output) {
    ProtoMessage op;
    op.bytes(1, "relu").entry(2, "x", byName("x")).message(3, output).entry(5, "name", stringValue("r"));
    extra(op);
    ProtoMessage block;
    block.bytes(2, "y").message(3, op);
    ProtoMessage f;
    f.message(1, named("x", fp32)).bytes(2, "CoreML7").entry(3, "CoreML7", block);
    return f;
  };
  // For the cases where the fault lies outside the operation, which then stays as built.
  auto none = [](ProtoMessage&) {};
  auto model = [](const ProtoMessage& program) { return ProtoMessage().varint(1, 7).message(502, program).data(); };
  // A nameless entry is made by writing an entry message with just field 2, the value. The alpha
  // case is the reverse: it has a key and no value, and must be refused as binding nothing.
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"function", model(ProtoMessage().varint(1, 1).message(2, ProtoMessage().message(2, relu(none, named("y", fp32))))),
       "a function entry has no name"},
      {"program attribute",
       model(ProtoMessage().varint(1, 1).entry(2, "main", relu(none, named("y", fp32))).message(4, ProtoMessage().message(2, stringValue("v")))),
       "a program attribute has no name"},
      {"op input",
       model(ProtoMessage().varint(1, 1).entry(2, "main", relu([&](ProtoMessage& op) { op.message(2, ProtoMessage().message(2, byName("x"))); },
                                                              named("y", fp32)))),
       "an argument of 'relu' has no name"},
      {"op attribute",
       model(ProtoMessage().varint(1, 1).entry(2, "main", relu([&](ProtoMessage& op) { op.message(5, ProtoMessage().message(2, stringValue("a"))); },
                                                              named("y", fp32)))),
       "an attribute of 'relu' has no name"},
      {"op input without a value",
       model(ProtoMessage().varint(1, 1).entry(2, "main", relu([&](ProtoMessage& op) { op.message(2, ProtoMessage().bytes(1, "alpha")); },
                                                              named("y", fp32)))),
       "argument 'alpha' of 'relu' binds nothing"},
      {"declared value", model(ProtoMessage().varint(1, 1).entry(2, "main", relu(none, ProtoMessage().message(2, fp32)))),
       "a declared value has no name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.bytes, c.expected);
  }
}

// model.mil spells tab and newline in strings and no other control
// character: those are refused while decoding, and what decodes reads back.
TEST(ModelPackageReader, ProgramStringsReadBackExactly) {
  auto fp32 = valueType(tensorType(11, {2}));
  // Puts the text under test in the operation's name attribute, which is printed as a quoted
  // string and may therefore hold far more than an identifier can.
  auto decode = [&](const std::string& label) {
    ProtoMessage program;
    program.varint(1, 1).entry(2, "main", function("CoreML7", {named("x", fp32)}, {{"relu", label, {{"x", byName("x")}}, {named("y", fp32)}}}, {"y"}));
    return package::decodeModel(ProtoMessage().varint(1, 7).message(502, program).data());
  };
  // The middle string is given its length because a plain literal would end at the NUL and leave
  // just "a", which decodes.
  for (const std::string& bad : {std::string("a\rb"), std::string("a\0b", 3), std::string("\x1b[2J")}) {
    try {
      decode(bad);
      ADD_FAILURE() << "decoded a string holding a control character";
    } catch (const mil::MilError& e) {
      EXPECT_NE(std::string(e.what()).find("holds control character"), std::string::npos) << e.what();
    }
  }
  // Holds the characters that need an escape in the text: tab, newline, quotes and a backslash.
  const std::string label = "tab\tnew\nline \"quoted\" back\\slash";
  // Goes the whole way round, from bytes to spec to text and back through the parser, so an escape
  // the printer writes and the parser reads differently shows up.
  auto program = mil::parseProgram(package::programText(decode(label)));
  const auto& statement = program.functions.at(0).body.statements.at(0);
  // Asserted first, so that the literal compared next is known to belong to the name attribute.
  ASSERT_EQ(statement.attributes.at(0).first, "name");
  EXPECT_EQ(statement.attributes.at(0).second.literal.text, label);
}

// Whatever decodes must print as model.mil and read back: a model the text
// has no spelling for is refused while decoding, naming what it holds.
TEST(ModelPackageReader, ModelsModelMilCannotSpellAreRefused) {
  auto fp32 = valueType(tensorType(11, {2}));
  // main(x) running one relu whose name attribute is `name`, in its own Program field.
  auto program = [&](const ProtoMessage& inputType, const ProtoMessage& name) {
    ProtoMessage op;
    op.bytes(1, "relu").entry(2, "x", byName("x")).message(3, named("y", fp32)).entry(5, "name", name);
    ProtoMessage block;
    block.bytes(2, "y").message(3, op);
    ProtoMessage f;
    f.message(1, named("x", inputType)).bytes(2, "CoreML7").entry(3, "CoreML7", block);
    // Returns just the program field, without a version, so that two results can be joined into
    // one model. Protobuf merges repeated copies of a single message field, which is how `main`
    // comes to be listed twice.
    return ProtoMessage().message(502, ProtoMessage().varint(1, 1).entry(2, "main", f)).data();
  };
  // Adds the specification version that program() leaves out.
  auto model = [](const std::string& programs) { return ProtoMessage().varint(1, 7).data() + programs; };
  // main(x) returning one constant.
  auto constant = [&](const ProtoMessage& val) {
    // The function ignores its input and returns the constant, so a refusal must come from the
    // value passed in.
    ProtoMessage block;
    block.bytes(2, "c").message(3, operation({"const", "c", {}, {named("c", fp32)}, val}));
    ProtoMessage f;
    f.message(1, named("x", fp32)).bytes(2, "CoreML7").entry(3, "CoreML7", block);
    return model(ProtoMessage().message(502, ProtoMessage().varint(1, 1).entry(2, "main", f)).data());
  };
  // The declared type says string, but the immediate holds an empty list in field 3 instead of a
  // tensor in field 1. Looking at the type alone would accept it.
  const ProtoMessage emptyList =
      ProtoMessage().message(2, valueType(tensorType(2, {}))).message(3, ProtoMessage().message(3, ProtoMessage()));
  // Fills only one of the dictionary type's two fields, so the decoder must notice that the other
  // is absent.
  const ProtoMessage halfDictionary = ProtoMessage().message(4, ProtoMessage().message(2, valueType(tensorType(11, {}))));
  // Field 1000 marks the feature as optional. The result already includes the version, so it is
  // joined directly with a program field and does not go through model().
  auto optionalInput = [](const std::string& name) {
    ProtoMessage array;
    array.packedVarints(1, {2}).varint(2, 65568);
    ProtoMessage input;
    input.bytes(1, name).message(3, ProtoMessage().message(5, array).varint(1000, 1));
    return ProtoMessage().varint(1, 7).message(2, ProtoMessage().message(1, input)).data();
  };
  // A program field that decodes as it stands. It is the first half of the duplicate case and the
  // base for the optional input cases, so what is added to it must cause the refusal.
  const std::string good = program(fp32, stringValue("relu_0"));
  // The offset 1 << 63 is one more than the largest int64_t. The rank 70 tensor has a single
  // element, so its nesting is the problem and not its size.
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"two Program fields each holding main", model(good + program(fp32, stringValue("relu_1"))), "function 'main' is listed twice"},
      {"a tuple<> input", model(program(ProtoMessage().message(3, ProtoMessage()), stringValue("relu_0"))),
       "a tuple type names no element types"},
      {"a dictionary type without its key type", model(program(halfDictionary, stringValue("relu_0"))),
       "a dictionary type lacks its key or value type"},
      {"an op name that is an empty list", model(program(fp32, emptyList)), "attribute 'name' of 'relu' is not a string"},
      {"an op name that is a number", model(program(fp32, intValues({}, {7}))), "attribute 'name' of 'relu' is not a string"},
      {"a weight offset model.mil cannot write", constant(blobValue(11, {2}, kWeights, uint64_t(1) << 63)),
       "BlobFileValue.offset 9223372036854775808 is past what model.mil can write"},
      {"an immediate tensor nested past the reader's limit", constant(floatValues(std::vector<int64_t>(70, 1), {1.0f})),
       "an immediate tensor of rank 70 nests deeper than model.mil can read"},
      {"an optional input whose name holds a control character",
       optionalInput("gain\x01") + good,
       "FeatureDescription.name holds control character 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.bytes, c.expected);
  }
  // The same program with one main, a string name and an optional input of
  // a plain name decodes, prints and reads back.
  const auto spec = package::decodeModel(optionalInput("gain") + good);
  // Parsing the printed text again shows that the checks above do not turn away a model the text
  // can express.
  const auto parsed = mil::parseProgram(package::programText(spec));
  ASSERT_EQ(parsed.functions.size(), 1u);
  EXPECT_EQ(parsed.functions[0].body.statements.at(0).attributes.at(0).second.literal.text, "relu_0");
}


// Gives each test a temporary folder for its packages and compiled models, so the names used by
// one test can't meet those of another.
class ModelPackageTest : public support::TempHomeTest {
 protected:
  fs::path path(const std::string& name) { return tempHome.root() / name; }
};

// y = reshape(relu(x·wᵀ + b), [2, -1]) with w in the weight file.
TEST_F(ModelPackageTest, CompiledPackageRunsLikeTheHandWrittenFolder) {
  support::MLModelWriter writer;
  // Row by row, the weights are {0.5, -1, 2} and {1, 1, -0.25}. With the bias {0.5, -1}, an input
  // of {1, 2, 3} gives 5 and 1.25, which relu leaves alone and reshape stacks into two rows.
  std::vector<float> w = {0.5f, -1, 2, 1, 1, -0.25f};
  // The returned offset goes into both the package and the hand-written text, so both models read
  // the same record of the same blob file.
  uint64_t offset = writer.addFloat32(w);
  auto fp32 = [](std::vector<int64_t> d) { return valueType(tensorType(11, d)); };
  ProtoMessage mil;
  // The reshape takes its shape as a value bound directly to the argument, while w and b are const
  // operations, so both ways of supplying a constant are compiled. The -1 resolves to 1, since two
  // elements fill two rows.
  mil.varint(1, 1).entry(2, "main",
                             function("CoreML7", {named("x", fp32({1, 3}))},
                                      {{"const", "w", {}, {named("w", fp32({2, 3}))}, blobValue(11, {2, 3}, kWeights, offset)},
                                       {"const", "b", {}, {named("b", fp32({2}))}, floatValues({2}, {0.5f, -1})},
                                       {"linear", "lin", {{"bias", byName("b")}, {"weight", byName("w")}, {"x", byName("x")}},
                                        {named("lin", fp32({1, 2}))}},
                                       {"relu", "relu_0", {{"x", byName("lin")}}, {named("r", fp32({1, 2}))}},
                                       {"reshape", "y", {{"shape", byValue(intValues({2}, {2, -1}))}, {"x", byName("r")}},
                                        {named("y", fp32({2, 1}))}}},
                                      {"y"}));
  ProtoMessage userDefined;
  userDefined.bytes(1, "com.example.key").bytes(2, "value");
  ProtoMessage description;
  // Field 1 lists the inputs and field 10 the outputs, each with its shape and the numeric value
  // of float32.
  description.message(1, arrayFeature("x", {1, 3}, 65568)).message(10, arrayFeature("y", {2, 1}, 65568));
  // Field 100 is the metadata: field 1 is the description, field 3 the author and its own field
  // 100 the user-defined entries.
  description.message(100, ProtoMessage().bytes(1, "a test model").bytes(3, "tests").message(100, userDefined));
  ProtoMessage model;
  model.varint(1, 7).message(2, description).message(502, mil);
  support::writeMLPackage(path("Tiny.mlpackage"), model.data(), writer.blobFile());

  // The same computation written as program text, to act as the reference. It must be kept in step
  // with the operations above, or the comparison below loses its meaning.
  writer.write(path("Hand.mlmodelc"), program(
      "tensor<fp32, [1, 3]> x",
      "tensor<fp32, [2, 3]> w = const()[val = tensor<fp32, [2, 3]>(BLOBFILE(path = string(\"" + kWeights + "\"), offset = uint64(" +
          std::to_string(offset) + ")))];\n"
          "tensor<fp32, [2]> b = const()[val = tensor<fp32, [2]>([0.5, -1.0])];\n"
          "tensor<fp32, [1, 2]> lin = linear(bias = b, weight = w, x = x);\n"
          "tensor<fp32, [1, 2]> r = relu(x = lin);\n"
          "tensor<fp32, [2, 1]> y = reshape(shape = tensor<int32, [2]>([2, -1]), x = r);\n",
      "y"));

  fs::path compiled = MLModel::compileModel(path("Tiny.mlpackage"));
  // Without an output path, the compiled folder takes its name from the package.
  EXPECT_EQ(compiled.filename(), "Tiny.mlmodelc");
  EXPECT_TRUE(fs::is_regular_file(compiled / "weights" / "weight.bin"));
  auto fromPackage = MLModel::load(compiled);
  auto hand = MLModel::load(path("Hand.mlmodelc"));
  // Several random inputs are used so that relu is likely to meet both signs.
  for (uint32_t seed : {1u, 2u, 3u}) {
    auto x = floats({1, 3}, randomFloats(3, seed));
    auto a = values(*output(*run(*fromPackage, {{"x", x}}), "y"));
    auto b = values(*output(*run(*hand, {{"x", x}}), "y"));
    // Equality is exact, with no tolerance: both folders describe the same operations on the same
    // weights.
    EXPECT_EQ(a, b);
  }
  const auto& d = fromPackage->modelDescription();
  EXPECT_EQ(d.metadata.at(MLModelDescriptionKey), "a test model");
  EXPECT_EQ(d.metadata.at(MLModelAuthorKey), "tests");
  EXPECT_EQ(d.creatorDefinedMetadata.at("com.example.key"), "value");
}

// Two functions over one fp16 accumulator state: "step" adds x and returns
// the sum; "peek" returns the state. "step" is the default.
TEST_F(ModelPackageTest, StatefulMultiFunctionPackage) {
  auto fp16 = [](std::vector<int64_t> d) { return valueType(tensorType(10, d)); };
  // A state type wraps a complete value type, so the tensor type sits two levels down. Both
  // functions use this one type for acc.
  ProtoMessage stateType = ProtoMessage().message(5, ProtoMessage().message(1, fp16({1, 2})));
  ProtoMessage program;
  // In `step` the sum is written back before it is returned through identity. write_state has an
  // empty output list because it changes the state and yields no value.
  program.varint(1, 1)
      .entry(2, "step",
             function("CoreML8", {named("acc", stateType), named("x", fp16({1, 2}))},
                      {{"read_state", "read_0", {{"input", byName("acc")}}, {named("cur", fp16({1, 2}))}},
                       {"add", "add_0", {{"x", byName("cur")}, {"y", byName("x")}}, {named("sum", fp16({1, 2}))}},
                       {"write_state", "write_0", {{"data", byName("sum")}, {"input", byName("acc")}}, {}},
                       {"identity", "y", {{"x", byName("sum")}}, {named("y", fp16({1, 2}))}}},
                      {"y"}))
      .entry(2, "peek",
             function("CoreML8", {named("acc", stateType)},
                      {{"read_state", "read_1", {{"input", byName("acc")}}, {named("snapshot", fp16({1, 2}))}}}, {"snapshot"}));
  ProtoMessage step, peek;
  // Each function has its own description, with inputs in field 2, outputs in field 3 and states
  // in field 6.
  step.bytes(1, "step").message(2, arrayFeature("x", {1, 2}, 65552)).message(3, arrayFeature("y", {1, 2}, 65552))
      .message(6, arrayFeature("acc", {1, 2}, 65552, true));
  peek.bytes(1, "peek").message(3, arrayFeature("snapshot", {1, 2}, 65552)).message(6, arrayFeature("acc", {1, 2}, 65552, true));
  ProtoMessage description;
  // Functions are described in repeated field 20, and field 21 names the default, which is what
  // load() picks when no function name is configured.
  description.message(20, step).message(20, peek).bytes(21, "step");
  ProtoMessage model;
  model.varint(1, 9).message(2, description).message(502, program);
  support::writeMLPackage(path("Acc.mlpackage"), model.data());

  fs::path compiled = MLModel::compileModel(path("Acc.mlpackage"));
  std::string text = foundation::readFile(compiled / "model.mil");
  // rfind with position 0 can match just at the start, so this tests a prefix.
  EXPECT_EQ(text.rfind("program(1.3)", 0), 0u) << text;
  // The opset name CoreML8 has to appear as ios18 in the text, and the state type has to keep its
  // inner tensor type.
  EXPECT_NE(text.find("func peek<ios18>(state<tensor<fp16, [1, 2]>> acc)"), std::string::npos) << text;
  // An operation without outputs is printed as a bare call, with no type, name or equals sign
  // before it.
  EXPECT_NE(text.find("            write_state(data = sum, input = acc)[name = string(\"write_0\")];"), std::string::npos) << text;

  auto stepModel = MLModel::load(compiled);
  MLModelConfiguration peekConfiguration;
  peekConfiguration.functionName = "peek";
  auto peekModel = MLModel::load(compiled, peekConfiguration);
  ASSERT_EQ(stepModel->modelDescription().stateDescriptionsByName.count("acc"), 1u);
  // One state object is passed to both models, so peek can show what step wrote only if the state
  // is shared between functions.
  auto state = stepModel->makeState();
  auto x = floats({1, 2}, {1, 2}, MLMultiArrayDataType::float16);
  std::map<std::string, MLFeatureValue> in{{"x", MLFeatureValue::featureValue(x)}};
  // The first result is dropped; the call is made for its effect, which takes the state from zero
  // to {1, 2}. The second call adds x again and gives {2, 4}.
  stepModel->prediction(MLDictionaryFeatureProvider(in), *state);
  auto y = output(*stepModel->prediction(MLDictionaryFeatureProvider(in), *state), "y");
  EXPECT_EQ(values(*y), (std::vector<double>{2, 4}));
  EXPECT_EQ(y->dataType(), MLMultiArrayDataType::float16);
  // `peek` takes no features, so everything it returns comes from the state.
  auto snapshot = output(*peekModel->prediction(MLDictionaryFeatureProvider({}), *state), "snapshot");
  EXPECT_EQ(values(*snapshot), (std::vector<double>{2, 4}));
}

// iOS18 compressed weights as immediates: int4 data packed low nibble
// first, an fp16 scale as raw half bits.
TEST_F(ModelPackageTest, PackedImmediatesDecode) {
  auto fp16 = [](std::vector<int64_t> d) { return valueType(tensorType(10, d)); };
  // Each byte holds two elements: 2f gives -1 from the low half and 2 from the high half, and 87
  // gives 7 and then -8, as the printed tensor below confirms.
  ProtoMessage data = tensorValue(25, {2, 2}, 7, ProtoMessage().bytes(1, std::string("\x2f\x87", 2)));
  // The lengths are explicit because the data contains zero bytes. The halves are little-endian,
  // 0x4000 and 0x3800, so the scales are 2 for the first row and 0.5 for the second.
  ProtoMessage scale = tensorValue(10, {2, 1}, 7, ProtoMessage().bytes(1, std::string("\x00\x40\x00\x38", 4)));
  ProtoMessage mil;
  mil.varint(1, 1).entry(2, "main",
                         function("CoreML8", {named("x", fp16({2, 2}))},
                                  {{"constexpr_blockwise_shift_scale", "w", {{"data", byValue(data)}, {"scale", byValue(scale)}}, {named("w", fp16({2, 2}))}},
                                   {"add", "y", {{"x", byName("x")}, {"y", byName("w")}}, {named("y", fp16({2, 2}))}}},
                                  {"y"}));
  // The model has no description, so x and y below are found through the program's own inputs and
  // outputs.
  support::writeMLPackage(path("Packed.mlpackage"), ProtoMessage().varint(1, 9).message(502, mil).data());
  fs::path compiled = MLModel::compileModel(path("Packed.mlpackage"));
  std::string text = foundation::readFile(compiled / "model.mil");
  EXPECT_NE(text.find("tensor<int4, [2, 2]>([[-1, 2], [7, -8]])"), std::string::npos) << text;
  auto model = MLModel::load(compiled);
  auto out = run(*model, {{"x", floats({2, 2}, {0, 0, 0, 0}, MLMultiArrayDataType::float16)}});
  // x is all zeros, so the output is the decoded weight itself: -1*2, 2*2, 7*0.5 and -8*0.5.
  EXPECT_EQ(values(*output(*out, "y")), (std::vector<double>{-2, 4, 3.5, -4}));
}

// x has a flexible second dimension (2 to 8, default 3); bias is optional
// with fill value 2.5.
TEST_F(ModelPackageTest, FlexibleAndOptionalInputsSurviveCompilation) {
  auto fp32 = [](std::vector<int64_t> d) { return valueType(tensorType(11, d)); };
  ProtoMessage mil;
  // The width of x is unknown in the program, so its limits and its default can come only from the
  // description.
  mil.varint(1, 1).entry(2, "main",
                         function("CoreML7", {named("bias", fp32({1, 1})), named("x", fp32({1, -1}))},
                                  {{"add", "y", {{"x", byName("x")}, {"y", byName("bias")}}, {named("y", fp32({1, -1}))}}}, {"y"}));
  ProtoMessage ranges;
  // One entry per dimension, with the lower bound in field 1 and the upper in field 2: the first
  // dimension is fixed at 1 and the second runs from 2 to 8.
  ranges.message(1, ProtoMessage().varint(1, 1).varint(2, 1)).message(1, ProtoMessage().varint(1, 2).varint(2, 8));
  ProtoMessage xArray;
  xArray.packedVarints(1, {1, 3}).varint(2, 65568).message(31, ranges);
  ProtoMessage biasArray;
  // The fill value is written as the raw bits of a float, because protobuf stores floats as fixed
  // 32-bit fields.
  biasArray.packedVarints(1, {1, 1}).varint(2, 65568).fixed32(51, 0x40200000);  // 2.5f
  ProtoMessage description;
  // The description lists x before bias while the program lists bias first, so the two must be
  // matched by name and not by position.
  description.message(1, ProtoMessage().bytes(1, "x").message(3, ProtoMessage().message(5, xArray)))
      .message(1, ProtoMessage().bytes(1, "bias").message(3, ProtoMessage().message(5, biasArray).varint(1000, 1)))
      .message(10, arrayFeature("y", {1, 3}, 65568));
  support::writeMLPackage(path("Flex.mlpackage"), ProtoMessage().varint(1, 7).message(2, description).message(502, mil).data());

  fs::path compiled = MLModel::compileModel(path("Flex.mlpackage"));
  std::string text = foundation::readFile(compiled / "model.mil");
  EXPECT_NE(text.find("CoreML_InputDefaultValues"), std::string::npos) << text;
  // Only x appears, as bias has no range.
  EXPECT_NE(text.find("(\"RangeDims\", {{\"x\", [[1, 1], [2, 8]]}})"), std::string::npos) << text;
  auto model = MLModel::load(compiled);
  const auto& x = model->modelDescription().inputDescriptionsByName.at("x");
  // The default comes from the shape in the description, as the program says just -1 for the
  // second dimension.
  EXPECT_EQ(x.multiArrayConstraint->shape, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
  EXPECT_TRUE(model->modelDescription().inputDescriptionsByName.at("bias").isOptional);
  // bias is left out, so its fill value is added to each element: 1 + 2.5 = 3.5, up to 5 + 2.5 =
  // 7.5. A width of 5 differs from the default and lies within the range.
  auto out = run(*model, {{"x", floats({1, 5}, {1, 2, 3, 4, 5})}});
  EXPECT_EQ(values(*output(*out, "y")), (std::vector<double>{3.5, 4.5, 5.5, 6.5, 7.5}));
  // A width of 9 is just past the upper bound of 8, so the range has to be enforced when
  // predicting and not merely recorded.
  EXPECT_THROW(run(*model, {{"x", floats({1, 9}, std::vector<float>(9, 0))}}), MLModelError);
}

// A folder's name on Linux is any bytes; metadata.json takes the package's
// name as its class name, so one that is not UTF-8 is refused.
TEST_F(ModelPackageTest, APackageNamedInBytesThatAreNotUtf8IsRefused) {
  // The output path is plain ASCII, so the refusal can only be about the package's own name.
  fs::path p = path("Relu\xf5\x80\x80\x80.mlpackage"), out = path("Relu.mlmodelc");
  support::writeMLPackage(p, kReluModel);
  try {
    package::compilePackage(p, out);
    ADD_FAILURE() << "compiled";
  } catch (const mil::MilError& e) {
    EXPECT_NE(std::string(e.what()).find("the package's name is not valid UTF-8"), std::string::npos) << e.what();
  }
  // The failed attempt must leave nothing behind, and the second compilation below writes to this
  // same path.
  EXPECT_FALSE(fs::exists(out));
  fs::path good = path("Relu\xc3\xa9.mlpackage");
  support::writeMLPackage(good, kReluModel);
  package::compilePackage(good, out);
  auto metadata = nlohmann::json::parse(foundation::readFile(out / "metadata.json"));
  // The class name follows the package and not the output folder, which is called Relu without the
  // accented letter.
  EXPECT_EQ(metadata[0]["generatedClassName"], "Relu\xc3\xa9");
}

TEST_F(ModelPackageTest, PackageFaultsAreRefusedBeforeAnythingIsWritten) {
  std::string manifest = support::standardManifest();
  // Changes one detail of a valid manifest. If the text to replace is no longer there, find()
  // gives npos and replace() throws, so a changed manifest can't let a case run with nothing
  // altered.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string m = manifest;
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  auto fp32 = valueType(tensorType(11, {2}));
  // The model is valid except, perhaps, for the path of its weight file, which is the part the
  // weight cases vary.
  auto withBlob = [&](const std::string& file) {
    ProtoMessage p;
    p.varint(1, 1).entry(2, "main", function("CoreML7", {named("x", fp32)},
                                             {{"const", "w", {}, {named("w", fp32)}, blobValue(11, {2}, file, 64)},
                                              {"add", "y", {{"x", byName("x")}, {"y", byName("w")}}, {named("y", fp32)}}},
                                             {"y"}));
    return ProtoMessage().varint(1, 7).message(502, p).data();
  };
  support::MLModelWriter weights;
  // The weight file really exists in the cases about bad paths, so these are refused for the path
  // itself and not for a missing file.
  weights.addFloat32({1, 2});
  struct Case {
    std::string name;
    // Builds the faulty package at the given path. The last case does nothing, so the compiler is
    // pointed at a path that does not exist.
    std::function<void(const fs::path&)> make;
    std::string expected;
  } cases[] = {
      {"no manifest", [&](const fs::path& p) { support::writeMLPackage(p, kReluModel); fs::remove(p / "Manifest.json"); }, "no Manifest.json"},
      {"version 2.0.0", [&](const fs::path& p) { support::writeMLPackage(p, kReluModel, std::nullopt, replaced("1.0.0", "2.0.0")); }, "file format version \"2.0.0\""},
      {"root not among the entries",
       [&](const fs::path& p) { support::writeMLPackage(p, kReluModel, std::nullopt, replaced("\"rootModelIdentifier\": \"0A1B2C3D-0000-4000-8000-000000000001\"", "\"rootModelIdentifier\": \"other\"")); },
       "not among its entries"},
      {"entry without author",
       [&](const fs::path& p) { support::writeMLPackage(p, kReluModel, std::nullopt, replaced("\"author\": \"com.apple.CoreML\",\n            \"description\": \"CoreML Model Weights\"", "\"description\": \"CoreML Model Weights\"")); },
       "has no \"author\" string"},
      {"path with ..",
       [&](const fs::path& p) { support::writeMLPackage(p, kReluModel, std::nullopt, replaced("com.apple.CoreML/weights\"", "../weights\"")); },
       "leaves the package"},
      {"absolute path",
       [&](const fs::path& p) { support::writeMLPackage(p, kReluModel, std::nullopt, replaced("com.apple.CoreML/model.mlmodel\"", "/etc/passwd\"")); },
       "not relative"},
      {"root path a folder",
       [&](const fs::path& p) { support::writeMLPackage(p, kReluModel, std::nullopt, replaced("com.apple.CoreML/model.mlmodel\"", "com.apple.CoreML/weights\"")); },
       "is not a file"},
      {"weight outside @model_path", [&](const fs::path& p) { support::writeMLPackage(p, withBlob("weights/weight.bin"), weights.blobFile()); }, "does not start with @model_path/"},
      {"weight climbing out", [&](const fs::path& p) { support::writeMLPackage(p, withBlob("@model_path/../Manifest.json"), weights.blobFile()); }, "leaves the model"},
      {"weight missing", [&](const fs::path& p) { support::writeMLPackage(p, withBlob(kWeights)); }, "missing from the package"},
      {"not a package", [&](const fs::path&) {}, "no model package"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Package and output get fresh names for each case, so what one case leaves can't affect the
    // next. The number is raised here, so case0 goes with out1.
    fs::path p = path("case" + std::to_string(n++) + ".mlpackage");
    c.make(p);
    fs::path out = path("out" + std::to_string(n) + ".mlmodelc");
    try {
      package::compilePackage(p, out);
      ADD_FAILURE() << "compiled";
    } catch (const mil::MilError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    // Checked after each refusal: a fault must be found before the output folder is created, even
    // when it lies in the weights and not in the manifest.
    EXPECT_FALSE(fs::exists(out));
  }
  // MLModel::compileModel() reports failure as MLModelError, with the model's name in the text,
  // whereas package::compilePackage() above throws MilError.
  try {
    MLModel::compileModel(path("Missing.mlpackage"));
    ADD_FAILURE() << "compiled";
  } catch (const MLModelError& e) {
    EXPECT_NE(e.description().find("model 'Missing': cannot compile"), std::string::npos) << e.description();
  }
}

}  // namespace
}  // namespace coreml
