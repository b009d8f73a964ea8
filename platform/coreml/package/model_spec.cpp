/*
 * Walks the wire bytes of a Core ML model and builds a ModelSpec: the interface description, the
 * metadata, and the ML Program as the syntax tree that model.mil is printed from. Control runs
 * from decodeModel through Decoder::model into one method per message kind, each looping over a
 * WireReader and passing nested messages on to the next method. Input that model.mil could not
 * express is refused here, so that whatever comes out can be printed and read back. Where a
 * field's meaning depends on another, its decoding waits until the loop has ended, because wire
 * fields may come in any order.
 */
#include "coreml/package/model_spec.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "coreml/half.h"
#include "coreml/mil/constexpr.h"
#include "coreml/mil/mil_error.h"
#include "coreml/package/wire_reader.h"

namespace coreml::package {

namespace {

using mil::DType;
using mil::Literal;
using mil::TypeSyntax;
using mil::ValueSyntax;

// Shared by Guard and tensorValue. A literal nested in another costs two levels, one in value and
// one in immediateValue, so nested lists reach the limit at about half this number.
constexpr int kMaxDepth = 64;
// Immediate tensors are small (large constants go to the weight file); the
// limit bounds what a hostile file can make us hold.
constexpr int64_t kMaxElements = int64_t(1) << 20;

// Pairs a data type number on the wire with the DType it stands for; tensorType searches the table
// by code.
struct DataTypeCode {
  uint64_t code;
  DType dtype;
};

// A code that is not listed makes tensorType refuse the model, so a new DType stays unreadable
// until it has a row here.
constexpr DataTypeCode kDataTypes[] = {
    {1, DType::boolean}, {2, DType::string}, {10, DType::fp16}, {11, DType::fp32}, {12, DType::fp64},
    {13, DType::bf16},   {21, DType::int8},  {22, DType::int16}, {23, DType::int32}, {24, DType::int64},
    {25, DType::int4},   {31, DType::uint8}, {32, DType::uint16}, {33, DType::uint32}, {34, DType::uint64},
    {35, DType::uint4},  {36, DType::uint2}, {37, DType::uint1}, {38, DType::uint6}, {39, DType::uint3},
};

// Serves one model only: model() moves spec_ out, and functionNames_ is never cleared. A method
// takes its reader by value and consumes it. Field numbers it does not know are mostly skipped, a
// repeated single field keeps its last value, and list fields append.
class Decoder {
 public:
  ModelSpec model(std::string_view bytes) {
    WireReader r(bytes, "Model");
    bool program = false;
    while (r.next()) {
      switch (r.field()) {
        case 1: spec_.specificationVersion = r.int64("Model.specificationVersion"); break;
        case 2:
          // The same field is read twice, once as raw bytes to keep and once as a message to
          // decode; reading a field does not move the reader on, only next() does.
          spec_.descriptionBytes = r.string("Model.description");
          description(r.message("Model.description", "ModelDescription"));
          break;
        case 502: {
          // The program body itself counts as the first level, so the blocks, types and values
          // below it share the remaining 63.
          Guard g(*this);
          programMessage(r.message("Model.mlProgram", "Program"));
          program = true;
          break;
        }
        default:
          // Field numbers in these ranges are taken as other kinds of model and refused by number:
          // 300 fails here, while 100 is merely skipped.
          if ((r.field() >= 200 && r.field() < 502) || (r.field() > 502 && r.field() <= 3000 && r.field() != 10))
            r.fail("the model is not an ML Program (it holds model type field " + std::to_string(r.field()) + ")");
          break;
      }
    }
    // Both checks have to follow the loop, since the version and the program may arrive in either
    // order.
    if (!program) throw mil::MilError("Model: the model is not an ML Program (no field 502)");
    if (spec_.specificationVersion < 6)
      throw mil::MilError("Model: specification version " + std::to_string(spec_.specificationVersion) + " is below 6, the first with ML Programs");
    // The program version is derived rather than read: specification version 9 gives "1.3", 8
    // gives "1.0".
    spec_.program.version = spec_.specificationVersion >= 9 ? "1.3" : "1.0";
    // The functions come as map entries, whose wire order means nothing, so sorting makes the
    // result the same for the same content. Names are unique by now, so the unstable sort has only
    // one possible outcome.
    std::sort(spec_.program.functions.begin(), spec_.program.functions.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(spec_.blobFiles.begin(), spec_.blobFiles.end());
    spec_.blobFiles.erase(std::unique(spec_.blobFiles.begin(), spec_.blobFiles.end()), spec_.blobFiles.end());
    // A member is not moved implicitly on return; without std::move the whole specification would
    // be copied. It leaves spec_ emptied of its content, so model() cannot be called again.
    return std::move(spec_);
  }

 private:
  // Holds one level of nesting for as long as the calling method runs, which keeps deeply nested
  // input from exhausting the stack. It must be a named local: a temporary would give the level
  // back at once.
  struct Guard {
    explicit Guard(Decoder& d) : d(d) {
      // When this throws, the destructor does not run and depth_ stays one too high. That has no
      // effect, because the exception also ends the Decoder's life.
      if (++d.depth_ > kMaxDepth) throw mil::MilError("the program nests more than " + std::to_string(kMaxDepth) + " levels deep");
    }
    ~Guard() { --d.depth_; }
    Decoder& d;
  };

  // For strings that end up in JSON or in messages; those printed into model.mil go through
  // programString or identifier, which are stricter.
  std::string text(const WireReader& r, const char* name) {
    std::string s = r.string(name);
    if (!validUtf8(s)) r.fail(std::string(name) + " is not valid UTF-8");
    return s;
  }

  // A string printed into model.mil, whose strings can escape only tab and
  // newline among the control characters.
  std::string programString(const WireReader& r, const char* name) {
    // The cast to unsigned char matters: where char is signed, the bytes of a multi-byte character
    // are negative, and a plain comparison with 0x20 would refuse any non-ASCII text.
    std::string s = text(r, name);
    for (char c : s)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
        r.fail(std::string(name) + " holds control character " + std::to_string(int(c)));
    return s;
  }

  // A name printed into model.mil as it stands, so it must be an identifier
  // there: anything else could change what the printed program says.
  std::string identifier(const WireReader& r, const char* name) {
    // The UTF-8 check is needed only for the message, since the character test already limits what
    // passes. "conv@1" and "_x" are accepted; "1x", "@x" and the empty string are not. The test
    // for empty comes first so that s[0] is looked at only when there is a character.
    std::string s = r.string(name);
    bool ok = !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_');
    for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@');
    if (!ok) r.fail(std::string(name) + " \"" + (validUtf8(s) ? s : std::string("(not UTF-8)")) + "\" is not a valid name");
    return s;
  }

  // Op types and value names stand where model.mil's reader takes a type
  // word (a dtype, tensor, state, list, tuple, dict) as the start of a type.
  std::string unreservedIdentifier(const WireReader& r, const char* name) {
    // Only whether parseDType succeeds counts; the dtype it writes is dropped. A value named
    // "int32" is refused here, although identifier accepts it.
    std::string s = identifier(r, name);
    mil::DType dtype;
    if (mil::parseDType(s, dtype) || s == "tensor" || s == "state" || s == "list" || s == "tuple" || s == "dict")
      r.fail(std::string(name) + " \"" + s + "\" is a type word of model.mil");
    return s;
  }

  // ---- ModelDescription

  void description(WireReader r) {
    // Fills the model-wide inputs, outputs and states as well as the per-function descriptions;
    // both go through feature(), so the same checks hold for them.
    while (r.next()) {
      switch (r.field()) {
        case 1: spec_.inputs.push_back(feature(r.message("ModelDescription.input", "FeatureDescription"))); break;
        case 10: spec_.outputs.push_back(feature(r.message("ModelDescription.output", "FeatureDescription"))); break;
        case 13: spec_.states.push_back(feature(r.message("ModelDescription.state", "FeatureDescription"))); break;
        case 20: spec_.functions.push_back(functionDescription(r.message("ModelDescription.functions", "FunctionDescription"))); break;
        case 21: spec_.defaultFunctionName = text(r, "ModelDescription.defaultFunctionName"); break;
        case 100: metadata(r.message("ModelDescription.metadata", "Metadata")); break;
        default: break;
      }
    }
  }

  FunctionSpec functionDescription(WireReader r) {
    FunctionSpec f;
    while (r.next()) {
      switch (r.field()) {
        case 1: f.name = text(r, "FunctionDescription.name"); break;
        case 2: f.inputs.push_back(feature(r.message("FunctionDescription.input", "FeatureDescription"))); break;
        case 3: f.outputs.push_back(feature(r.message("FunctionDescription.output", "FeatureDescription"))); break;
        case 6: f.states.push_back(feature(r.message("FunctionDescription.state", "FeatureDescription"))); break;
        default: break;
      }
    }
    return f;
  }

  void metadata(WireReader r) {
    // Indexed by field number, so the order must follow the wire numbers: field 3 is "author".
    // Entry 0 is a filler that the range check below never reaches.
    static const char* keys[] = {"", "shortDescription", "version", "author", "license"};
    while (r.next()) {
      if (r.field() >= 1 && r.field() <= 4) spec_.metadata[keys[r.field()]] = text(r, "Metadata field");
      else if (r.field() == 100) {
        auto [key, value] = stringPair(r.message("Metadata.userDefined", "Metadata.userDefined entry"));
        // Assignment lets a later entry with the same key replace the earlier one, as protobuf
        // maps do.
        spec_.userDefined[key] = value;
      }
    }
  }

  // An absent key or value stays an empty string, which is how protobuf reads a map entry that
  // lacks one of them.
  std::pair<std::string, std::string> stringPair(WireReader r) {
    std::pair<std::string, std::string> entry;
    while (r.next()) {
      if (r.field() == 1) entry.first = text(r, "key");
      else if (r.field() == 2) entry.second = text(r, "value");
    }
    return entry;
  }

  FeatureSpec feature(WireReader r) {
    FeatureSpec f;
    while (r.next()) {
      switch (r.field()) {
        // An input's name is printed into model.mil when it is optional or flexible.
        case 1: f.name = programString(r, "FeatureDescription.name"); break;
        case 2: f.shortDescription = text(r, "FeatureDescription.shortDescription"); break;
        case 3: featureType(r.message("FeatureDescription.type", "FeatureType"), f); break;
        default: break;
      }
    }
    return f;
  }

  // Writes into the caller's feature because arrayType adds shape, data type and default to the
  // same object. For the plain kinds only the field's presence counts and its content is not read.
  void featureType(WireReader r, FeatureSpec& f) {
    while (r.next()) {
      switch (r.field()) {
        case 1: f.type = "Int64"; break;
        case 2: f.type = "Double"; break;
        case 3: f.type = "String"; break;
        case 4: f.type = "Image"; break;
        case 5: f.type = "MultiArray"; arrayType(r.message("FeatureType.multiArrayType", "ArrayFeatureType"), f); break;
        case 6: f.type = "Dictionary"; break;
        // A state wraps an array, so its shape and data type land in the same members as those of
        // a MultiArray; only type tells the two apart.
        case 8: {
          f.type = "State";
          WireReader s = r.message("FeatureType.stateType", "StateFeatureType");
          while (s.next())
            if (s.field() == 1) arrayType(s.message("StateFeatureType.arrayType", "ArrayFeatureType"), f);
          break;
        }
        case 1000: f.isOptional = r.varint("FeatureType.isOptional") != 0; break;
        default: break;
      }
    }
  }

  void arrayType(WireReader r, FeatureSpec& f) {
    std::vector<uint64_t> shape;
    while (r.next()) {
      switch (r.field()) {
        case 1: r.varints("ArrayFeatureType.shape", shape); break;
        case 2: {
          uint64_t code = r.varint("ArrayFeatureType.dataType");
          // The empty string serves as the mark for an unknown code and is turned into a failure
          // on the next line, so a data type that was read is never left blank.
          f.dataType = code == 65568 ? "Float32" : code == 65552 ? "Float16" : code == 131104 ? "Int32" : code == 131080 ? "Int8" : code == 65600 ? "Double" : "";
          if (f.dataType.empty()) r.fail("unknown array data type " + std::to_string(code));
          break;
        }
        case 21: {
          WireReader e = r.message("ArrayFeatureType.enumeratedShapes", "EnumeratedShapes");
          while (e.next()) {
            if (e.field() != 1) continue;
            WireReader s = e.message("EnumeratedShapes.shapes", "Shape");
            std::vector<uint64_t> dims;
            // One inner message is one complete shape, so dims starts afresh for each of them and
            // is appended as a whole, even when it is empty.
            while (s.next())
              if (s.field() == 1) s.varints("Shape.shape", dims);
            f.enumeratedShapes.emplace_back(dims.begin(), dims.end());
          }
          break;
        }
        // Protobuf sends a negative int32 as a 64-bit varint with the sign extended. Keeping the
        // low 32 bits restores it: -1 arrives as 0xFFFFFFFFFFFFFFFF, becomes 0xFFFFFFFF, and is -1
        // again.
        case 41: f.defaultValue = double(int32_t(uint32_t(r.varint("ArrayFeatureType.intDefaultValue")))); break;
        case 51: f.defaultValue = r.float32("ArrayFeatureType.floatDefaultValue"); break;
        case 61: f.defaultValue = r.float64("ArrayFeatureType.doubleDefaultValue"); break;
        case 31: {
          WireReader e = r.message("ArrayFeatureType.shapeRange", "ShapeRange");
          while (e.next()) {
            if (e.field() != 1) continue;
            WireReader s = e.message("ShapeRange.sizeRanges", "SizeRange");
            // Starts as "from 0, no upper bound", which is what a range without fields means here.
            // An upper bound below zero is folded into the same -1 afterwards, so readers have one
            // value to test: 1 to -5 is stored as 1 to -1.
            std::pair<int64_t, int64_t> range{0, -1};
            while (s.next()) {
              if (s.field() == 1) range.first = s.int64("SizeRange.lowerBound");
              else if (s.field() == 2) range.second = s.int64("SizeRange.upperBound");
            }
            if (range.second < 0) range.second = -1;
            f.shapeRange.push_back(range);
          }
          break;
        }
        default: break;
      }
    }
    for (uint64_t d : shape) f.shape.push_back(int64_t(d));
  }

  // ---- MIL Program

  void programMessage(WireReader r) {
    while (r.next()) {
      switch (r.field()) {
        case 1:
          // Only a version that is present is checked; a program that leaves the field out passes.
          if (r.int64("Program.version") != 1) r.fail("Program.version " + std::to_string(r.int64("Program.version")) + " is not 1");
          break;
        case 2: {
          WireReader e = r.message("Program.functions", "Program.functions entry");
          std::string name;
          // The body is set aside until the entry has been read to its end, because the key may
          // follow the value and function() needs the name for its messages.
          std::optional<WireReader> body;
          while (e.next()) {
            if (e.field() == 1) name = identifier(e, "Program.functions key");
            else if (e.field() == 2) body = e.message("value", "Function");
          }
          if (name.empty()) e.fail("a function entry has no name");
          // Across every Program field: model.mil names each function once.
          if (!functionNames_.insert(name).second) r.fail("function '" + name + "' is listed twice");
          mil::FunctionSyntax f;
          f.name = name;
          if (body) function(*body, f);
          // function() leaves opset empty when the message names none, and it does not run at all
          // without a body, so this one test catches both cases.
          if (f.opset.empty()) r.fail("function '" + name + "' names no opset");
          spec_.program.functions.push_back(std::move(f));
          break;
        }
        case 4: {
          WireReader e = r.message("Program.attributes", "Program.attributes entry");
          std::string key;
          std::optional<ValueSyntax> v;
          while (e.next()) {
            if (e.field() == 1) key = identifier(e, "Program.attributes key");
            else if (e.field() == 2) v = value(e.message("value", "Value"));
          }
          if (key.empty()) e.fail("a program attribute has no name");
          // An attribute with a key but no value is dropped without an error.
          if (v) spec_.program.attributes.emplace_back(key, std::move(*v));
          break;
        }
        default: break;
      }
    }
  }

  static std::string opsetText(const WireReader& r, const std::string& opset) {
    // "CoreML7" becomes "ios17". At most three digits are accepted, so std::stoi cannot overflow:
    // "CoreML999" still gives "ios1009", while "CoreML" and "CoreML1000" fall through to the
    // failure. Nothing is returned after it because fail does not return.
    if (opset.rfind("CoreML", 0) == 0) {
      std::string n = opset.substr(6);
      if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit) && n.size() < 4) return "ios" + std::to_string(std::stoi(n) + 10);
    }
    r.fail("unknown opset '" + opset + "'");
  }

  void function(WireReader r, mil::FunctionSyntax& f) {
    std::string opset;
    // Blocks are held as undecoded bytes, with their offsets, until the opset is known, since the
    // opset field may come after them. Only the block for that opset is decoded; errors inside the
    // others go unnoticed.
    std::map<std::string, std::string_view> blocks;
    std::map<std::string, size_t> blockOffsets;
    while (r.next()) {
      switch (r.field()) {
        case 1: f.parameters.push_back(declaration(r.message("Function.inputs", "NamedValueType"))); break;
        case 2: opset = identifier(r, "Function.opset"); break;
        case 3: {
          WireReader e = r.message("Function.block_specializations", "block_specializations entry");
          std::string key;
          std::string_view body;
          size_t at = 0;
          while (e.next()) {
            if (e.field() == 1) key = text(e, "key");
            else if (e.field() == 2) body = e.bytes("value"), at = e.offset();
          }
          if (key.empty()) e.fail("a block specialization names no opset");
          blocks[key] = body;
          blockOffsets[key] = at;
          break;
        }
        default: break;
      }
    }
    // Leaves f.opset empty on purpose; programMessage reports that with the function's name.
    if (opset.empty()) return;
    auto it = blocks.find(opset);
    if (it == blocks.end()) r.fail("function '" + f.name + "' has opset " + opset + " but no block for it");
    f.opset = opsetText(r, opset);
    // Parameters are put in name order, so the wire order of a function's inputs is lost here.
    // Block parameters and operation outputs keep theirs.
    std::sort(f.parameters.begin(), f.parameters.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    f.body = block(WireReader(it->second, "Block", blockOffsets[opset]));
  }

  // Recursion runs from block to operation and back to block. The guard sits here alone, so each
  // nested block costs one level and the operation between adds none.
  mil::BlockSyntax block(WireReader r) {
    Guard g(*this);
    mil::BlockSyntax b;
    while (r.next()) {
      switch (r.field()) {
        case 1: b.parameters.push_back(declaration(r.message("Block.inputs", "NamedValueType"))); break;
        case 2: b.outputs.push_back(identifier(r, "Block.outputs")); break;
        case 3: b.statements.push_back(operation(r.message("Block.operations", "Operation"))); break;
        default: break;
      }
    }
    return b;
  }

  // Arguments, outputs, blocks and attributes keep their wire order. The messages quote s.op as
  // read so far, so it may be blank when the type field comes late; that it is present can be
  // checked only at the end.
  mil::Statement operation(WireReader r) {
    mil::Statement s;
    while (r.next()) {
      switch (r.field()) {
        case 1: s.op = unreservedIdentifier(r, "Operation.type"); break;
        case 2: {
          WireReader e = r.message("Operation.inputs", "Operation.inputs entry");
          std::string key;
          mil::Binding binding;
          while (e.next()) {
            if (e.field() == 1) key = identifier(e, "Operation.inputs key");
            else if (e.field() == 2) binding = argument(e.message("value", "Argument"));
          }
          if (key.empty()) e.fail("an argument of '" + s.op + "' has no name");
          // argument() already refuses a message without bindings, so this catches an entry that
          // has a key but no value field.
          if (binding.operands.empty()) e.fail("argument '" + key + "' of '" + s.op + "' binds nothing");
          s.arguments.emplace_back(key, std::move(binding));
          break;
        }
        case 3: s.outputs.push_back(declaration(r.message("Operation.outputs", "NamedValueType"))); break;
        case 4: s.blocks.push_back(block(r.message("Operation.blocks", "Block"))); break;
        case 5: {
          WireReader e = r.message("Operation.attributes", "Operation.attributes entry");
          std::string key;
          std::optional<ValueSyntax> v;
          while (e.next()) {
            if (e.field() == 1) key = identifier(e, "Operation.attributes key");
            else if (e.field() == 2) v = value(e.message("value", "Value"));
          }
          if (key.empty()) e.fail("an attribute of '" + s.op + "' has no name");
          if (key == "name" && v && !isString(*v)) e.fail("attribute 'name' of '" + s.op + "' is not a string");
          if (v) s.attributes.emplace_back(key, std::move(*v));
          break;
        }
        default: break;
      }
    }
    if (s.op.empty()) r.fail("an operation has no type");
    return s;
  }

  // An argument binds one or more operands, each a value name or a literal. parenthesised is set
  // from two operands up, which tells a list of operands from a single one.
  mil::Binding argument(WireReader r) {
    mil::Binding b;
    while (r.next()) {
      if (r.field() != 1) continue;
      WireReader e = r.message("Argument.arguments", "Argument.Binding");
      mil::Operand o;
      bool set = false;
      while (e.next()) {
        // A name and a value exclude each other, so the later one wins and isName is set both
        // ways.
        if (e.field() == 1) o.isName = true, o.name = unreservedIdentifier(e, "Binding.name"), set = true;
        else if (e.field() == 2) o.isName = false, o.value = value(e.message("Binding.value", "Value")), set = true;
      }
      if (!set) e.fail("a binding holds neither a name nor a value");
      b.operands.push_back(std::move(o));
    }
    if (b.operands.empty()) r.fail("an argument binds nothing");
    b.parenthesised = b.operands.size() > 1;
    return b;
  }

  // Used for function and block parameters and for operation outputs alike; a name without a type
  // is refused as firmly as a type without a name.
  mil::Declaration declaration(WireReader r) {
    mil::Declaration d;
    bool typed = false;
    while (r.next()) {
      if (r.field() == 1) d.name = unreservedIdentifier(r, "NamedValueType.name");
      else if (r.field() == 2) d.type = valueType(r.message("NamedValueType.type", "ValueType")), typed = true;
    }
    if (d.name.empty()) r.fail("a declared value has no name");
    if (!typed) r.fail("value '" + d.name + "' has no type");
    return d;
  }

  // Composite types recurse into their element types, one guard level each. Each case assigns the
  // whole of t, so if several kinds are present the last one replaces the earlier ones and leaves
  // none of their children behind.
  TypeSyntax valueType(WireReader r) {
    Guard g(*this);
    TypeSyntax t;
    bool set = false;
    while (r.next()) {
      switch (r.field()) {
        case 1: t = tensorType(r.message("ValueType.tensorType", "TensorType")), set = true; break;
        case 2: {
          // The fp32 is only a filler, as a list has no dtype of its own. A length of -1 means
          // unknown, the same value that dimension() returns, and stays when the length field is
          // absent.
          t = TypeSyntax{TypeSyntax::Kind::list, DType::fp32, {}, {}, -1};
          WireReader l = r.message("ValueType.listType", "ListType");
          while (l.next()) {
            if (l.field() == 1) t.children = {valueType(l.message("ListType.type", "ValueType"))};
            else if (l.field() == 2) t.length = dimension(l.message("ListType.length", "Dimension"));
          }
          if (t.children.empty()) r.fail("a list type names no element type");
          set = true;
          break;
        }
        case 3: {
          t = TypeSyntax{TypeSyntax::Kind::tuple, DType::fp32, {}, {}, -1};
          WireReader l = r.message("ValueType.tupleType", "TupleType");
          while (l.next())
            if (l.field() == 1) t.children.push_back(valueType(l.message("TupleType.types", "ValueType")));
          // model.mil has no "tuple<>".
          if (t.children.empty()) r.fail("a tuple type names no element types");
          set = true;
          break;
        }
        case 4: {
          t = TypeSyntax{TypeSyntax::Kind::dict, DType::fp32, {}, {}, -1};
          // Key and value are collected apart because they may come in either order, while
          // children must hold the key first.
          std::optional<TypeSyntax> key, val;
          WireReader l = r.message("ValueType.dictionaryType", "DictionaryType");
          while (l.next()) {
            if (l.field() == 1) key = valueType(l.message("DictionaryType.keyType", "ValueType"));
            else if (l.field() == 2) val = valueType(l.message("DictionaryType.valueType", "ValueType"));
          }
          if (!key || !val) r.fail("a dictionary type lacks its key or value type");
          t.children = {*key, *val};
          set = true;
          break;
        }
        case 5: {
          t = TypeSyntax{TypeSyntax::Kind::state, DType::fp32, {}, {}, -1};
          WireReader l = r.message("ValueType.stateType", "StateType");
          while (l.next())
            if (l.field() == 1) t.children = {valueType(l.message("StateType.wrappedType", "ValueType"))};
          if (t.children.empty()) r.fail("a state type wraps nothing");
          set = true;
          break;
        }
        default: break;
      }
    }
    if (!set) r.fail("a value type is empty");
    return t;
  }

  // Size, or -1 for an unknown one; any number of dimensions is refused.
  int64_t dimension(WireReader r) {
    // Proto3 leaves zeros off the wire, so an empty dimension is one of size 0 and not an error.
    int64_t size = 0;
    while (r.next()) {
      if (r.field() == 1) {
        WireReader c = r.message("Dimension.constant", "ConstantDimension");
        size = 0;
        // The size is unsigned on the wire; from 2^63 up the cast makes it negative, which the
        // next test refuses. Without that test, 2^64 - 1 would pass for the unknown size -1.
        while (c.next())
          if (c.field() == 1) size = int64_t(c.varint("ConstantDimension.size"));
        if (size < 0) r.fail("a dimension is too large");
      } else if (r.field() == 2) {
        WireReader u = r.message("Dimension.unknown", "UnknownDimension");
        size = -1;
        while (u.next())
          if (u.field() == 1 && u.varint("UnknownDimension.variadic")) r.fail("a variadic dimension cannot be printed");
      }
    }
    return size;
  }

  TypeSyntax tensorType(WireReader r) {
    TypeSyntax t;
    int64_t rank = 0;
    bool typed = false;
    while (r.next()) {
      switch (r.field()) {
        case 1: {
          uint64_t code = r.varint("TensorType.dataType");
          auto it = std::find_if(std::begin(kDataTypes), std::end(kDataTypes), [&](const auto& d) { return d.code == code; });
          if (it == std::end(kDataTypes)) r.fail("data type " + std::to_string(code) + " is not supported");
          t.dtype = it->dtype;
          typed = true;
          break;
        }
        case 2: rank = r.int64("TensorType.rank"); break;
        case 3: t.dims.push_back(dimension(r.message("TensorType.dimensions", "Dimension"))); break;
        default: break;
      }
    }
    if (!typed) r.fail("a tensor type has no data type");
    if (rank < 0) r.fail("a tensor type of unknown rank cannot be printed");
    // The rank is stated apart from the dimensions and the two must agree. A scalar has neither
    // field: rank stays 0 and dims stays empty.
    if (rank != int64_t(t.dims.size())) r.fail("a tensor type of rank " + std::to_string(rank) + " lists " + std::to_string(t.dims.size()) + " dimensions");
    return t;
  }

  // ---- Values

  ValueSyntax value(WireReader r) {
    Guard g(*this);
    ValueSyntax v;
    bool typed = false, held = false;
    // Kept for after the loop because immediateValue needs v.type, which may come later on the
    // wire. A blob that follows clears it, so the last content given is the one that holds.
    std::optional<WireReader> immediate;
    while (r.next()) {
      switch (r.field()) {
        case 2: v.type = valueType(r.message("Value.type", "ValueType")), typed = true; break;
        case 3: immediate = r.message("Value.immediateValue", "ImmediateValue"), held = true; break;
        case 5: {
          WireReader b = r.message("Value.blobFileValue", "BlobFileValue");
          v.literal = Literal{};
          v.literal.kind = Literal::Kind::blob;
          while (b.next()) {
            if (b.field() == 1) v.literal.text = programString(b, "BlobFileValue.fileName");
            else if (b.field() == 2) v.literal.integer = blobOffset(b);
          }
          // Added once per reference, duplicates included; model() sorts the list and reduces it
          // to distinct names.
          spec_.blobFiles.push_back(v.literal.text);
          held = true;
          immediate.reset();
          break;
        }
        default: break;
      }
    }
    if (!typed) r.fail("a value has no type");
    if (!held) r.fail("a value holds nothing");
    if (immediate) v.literal = immediateValue(*immediate, v.type);
    return v;
  }

  // model.mil writes offsets as signed 64-bit integers.
  static int64_t blobOffset(const WireReader& r) {
    const uint64_t offset = r.varint("BlobFileValue.offset");
    if (offset > uint64_t(std::numeric_limits<int64_t>::max()))
      r.fail("BlobFileValue.offset " + std::to_string(offset) + " is past what model.mil can write");
    return int64_t(offset);
  }

  // An op's `name` attribute is its label, a string scalar.
  static bool isString(const ValueSyntax& v) {
    // Testing the literal as well as the type is needed because a type can be string while the
    // content is a blob. With no dimensions tensorValue yields the bare element, not a list, so a
    // scalar has kind string.
    return v.type.kind == TypeSyntax::Kind::tensor && v.type.dtype == DType::string && v.type.dims.empty() &&
           v.literal.kind == Literal::Kind::string;
  }

  // The given type matters only for a tensor. Items of tuples, lists and dictionaries are full
  // values with types of their own, which are decoded and checked but then dropped: only their
  // literals are kept.
  Literal immediateValue(WireReader r, const TypeSyntax& type) {
    Guard g(*this);
    std::optional<Literal> out;
    while (r.next()) {
      switch (r.field()) {
        case 1: out = tensorValue(r.message("ImmediateValue.tensor", "TensorValue"), type); break;
        case 2:
        case 3: {
          Literal l;
          l.kind = r.field() == 2 ? Literal::Kind::tuple : Literal::Kind::list;
          WireReader e = r.message("ImmediateValue.tuple", r.field() == 2 ? "TupleValue" : "ListValue");
          size_t k = 0;
          while (e.next())
            if (e.field() == 1) l.items.push_back(value(e.message("values", "Value")).literal), ++k;
          out = std::move(l);
          break;
        }
        case 4: {
          Literal l;
          l.kind = Literal::Kind::dict;
          WireReader e = r.message("ImmediateValue.dictionary", "DictionaryValue");
          while (e.next()) {
            if (e.field() != 1) continue;
            WireReader p = e.message("DictionaryValue.values", "KeyValuePair");
            Literal key, val;
            while (p.next()) {
              if (p.field() == 1) key = value(p.message("key", "Value")).literal;
              else if (p.field() == 2) val = value(p.message("value", "Value")).literal;
            }
            // A dictionary is stored flat, with keys at even and values at odd positions: {a: 1,
            // b: 2} becomes a, 1, b, 2. Both must be pushed for each pair to keep that pairing.
            l.items.push_back(std::move(key));
            l.items.push_back(std::move(val));
          }
          out = std::move(l);
          break;
        }
        default: break;
      }
    }
    if (!out) r.fail("an immediate value is empty");
    return *out;
  }

  // Flat elements as literals, nested one list per dimension.
  static Literal nest(std::vector<Literal>& flat, const std::vector<int64_t>& dims, size_t depth, size_t& at) {
    // The position is shared by reference over the whole recursion, so elements are taken in
    // row-major order: with dims 2 and 3 the first inner list gets elements 0 to 2, the second 3
    // to 5. The caller must make sure that flat holds exactly the product of dims, as nothing here
    // checks the end.
    if (depth == dims.size()) return std::move(flat[at++]);
    Literal l;
    l.kind = Literal::Kind::list;
    for (int64_t k = 0; k < dims[depth]; ++k) l.items.push_back(nest(flat, dims, depth + 1, at));
    return l;
  }

  static Literal number(double v) {
    Literal l;
    l.number = v;
    return l;
  }
  // Sets both forms of the value. The double is rounded for large 64-bit numbers, so exact readers
  // must use integer, which isInteger announces.
  static Literal integer(int64_t v) {
    Literal l;
    l.integer = v;
    l.number = double(v);
    l.isInteger = true;
    return l;
  }

  Literal tensorValue(WireReader r, const TypeSyntax& type) {
    if (type.kind != TypeSyntax::Kind::tensor) r.fail("a tensor value has a type other than a tensor");
    // Printed as one nested list per dimension, within model.mil's nesting limit.
    if (depth_ + int64_t(type.dims.size()) > kMaxDepth)
      r.fail("an immediate tensor of rank " + std::to_string(type.dims.size()) + " nests deeper than model.mil can read");
    int64_t count = 1;
    for (int64_t d : type.dims) {
      if (d < 0) r.fail("an immediate tensor has an unknown dimension");
      // Dividing before multiplying keeps count from overflowing. For 1024 by 1024 the second step
      // compares 1024 with 1048576 / 1024 = 1024 and passes; 1025 by 1024 fails. A dimension of 0
      // makes count 0, and the division is skipped for it.
      if (d > 0 && count > kMaxElements / d) r.fail("an immediate tensor is too large");
      count *= d;
    }
    std::vector<Literal> flat;
    DType dt = type.dtype;
    while (r.next()) {
      // Two levels are at work: r.field() names the kind of storage and w holds its elements,
      // which are in field 1. The conversions below therefore still switch on r.field().
      WireReader w = r.message("TensorValue", "TensorValue member");
      std::vector<uint64_t> ints;
      std::vector<float> floats;
      std::vector<double> doubles;
      while (w.next()) {
        if (w.field() != 1) continue;
        switch (r.field()) {
          case 1: w.floats("floats", floats); break;
          case 2: case 3: case 5: w.varints("values", ints); break;
          case 6: w.doubles("doubles", doubles); break;
          case 4: {
            Literal l;
            l.kind = Literal::Kind::string;
            l.text = programString(w, "strings");
            flat.push_back(std::move(l));
            break;
          }
          case 7: bytesValue(w, w.bytes("bytes"), dt, count, flat); break;
          default: break;
        }
      }
      for (float f : floats) flat.push_back(number(f));
      for (double d : doubles) flat.push_back(number(d));
      for (uint64_t v : ints) {
        if (r.field() == 3) {
          Literal l;
          l.kind = Literal::Kind::boolean;
          l.boolean = v != 0;
          flat.push_back(l);
        } else if (r.field() == 2) {
          // As with other int32 fields, only the low 32 bits count, so a sign-extended negative
          // comes back right; member 5 keeps the full 64 bits.
          flat.push_back(integer(int32_t(uint32_t(v))));
        } else {
          flat.push_back(integer(int64_t(v)));
        }
      }
      // Tested after each member, so that input with many members stops early instead of growing
      // flat until the end.
      if (int64_t(flat.size()) > count) r.fail("a tensor value holds more elements than its type");
    }
    // The count must match exactly, which nest() relies on. Missing elements are not filled with
    // zeros: dims 2 and 3 need 6, a scalar needs 1, and a dimension of 0 needs none.
    if (int64_t(flat.size()) != count)
      r.fail("a tensor value holds " + std::to_string(flat.size()) + " elements, its type " + mil::shapeText(type.dims) + " needs " + std::to_string(count));
    // Boolean tensors may also arrive as integers; these are turned into booleans so that the
    // literal fits its type. Elements that are boolean already are left as they are.
    if (dt == DType::boolean)
      for (auto& l : flat)
        if (l.kind == Literal::Kind::number) l.kind = Literal::Kind::boolean, l.boolean = l.integer != 0;
    size_t at = 0;
    return nest(flat, type.dims, 0, at);
  }

  // Decodes the raw form of a tensor. Types narrower than a byte are packed, and their length is
  // checked against count here; for the others only whole elements are checked, and tensorValue
  // compares the number of them.
  void bytesValue(const WireReader& r, std::string_view bytes, DType dt, int64_t count, std::vector<Literal>& flat) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint32_t bits = uint32_t(mil::subByteBits(dt));
    if (bits) {
      // The size is rounded up to whole bytes: 5 values of int4 need (5 * 4 + 7) / 8 = 3. An exact
      // match keeps bitField within the buffer.
      if (uint64_t(bytes.size()) != (uint64_t(count) * bits + 7) / 8)
        r.fail(std::to_string(count) + " " + mil::dtypeName(dt) + " values need " + std::to_string((uint64_t(count) * bits + 7) / 8) + " bytes, found " + std::to_string(bytes.size()));
      for (int64_t k = 0; k < count; ++k) {
        uint32_t v = mil::bitField(p, k, int(bits));
        // Sign-extends four bits: flipping bit 3 and subtracting 8 maps 15 to 7 to -1, 8 to 0 to
        // -8, and 7 to 15 to 7. The other packed types are unsigned and taken as they are.
        flat.push_back(integer(dt == DType::int4 ? int32_t(v ^ 8u) - 8 : int32_t(v)));
      }
      return;
    }
    size_t width = dt == DType::fp16 ? 2 : dt == DType::uint32 ? 4 : (dt == DType::int8 || dt == DType::uint8) ? 1 : 0;
    if (width == 0) r.fail(std::string(mil::dtypeName(dt)) + " values cannot be stored as bytes");
    // Makes the reads of p[k + 1] to p[k + 3] below stay inside the buffer, as the loop steps by
    // whole elements.
    if (bytes.size() % width != 0) r.fail(std::string(mil::dtypeName(dt)) + " bytes of odd length " + std::to_string(bytes.size()));
    for (size_t k = 0; k < bytes.size(); k += width) {
      // Bytes are put together low byte first, whatever the host's order: 00 3C gives 0x3C00,
      // which is 1.0 as a half.
      if (dt == DType::fp16) flat.push_back(number(halfToFloat(uint16_t(p[k] | p[k + 1] << 8))));
      else if (dt == DType::uint32) flat.push_back(integer(int64_t(uint32_t(p[k] | p[k + 1] << 8 | p[k + 2] << 16 | uint32_t(p[k + 3]) << 24))));
      else if (dt == DType::int8) flat.push_back(integer(int8_t(p[k])));
      else flat.push_back(integer(p[k]));
    }
  }

  ModelSpec spec_;
  // Names seen so far in the program; insert() reports a repeat, which would otherwise print one
  // function twice.
  std::set<std::string> functionNames_;
  // The number of Guards now alive. tensorValue reads it as well, to add a tensor's rank to the
  // nesting around it.
  int depth_ = 0;
};

}  // namespace

// A fresh Decoder per call, so neither function names nor depth carry over from one model to the
// next, even after a failure.
ModelSpec decodeModel(std::string_view bytes) { return Decoder().model(bytes); }

// Well-formed UTF-8 only, as JSON writers demand: no overlong forms, no
// surrogates, nothing past U+10FFFF, so every decoded text prints.
bool validUtf8(std::string_view s) {
  // k stands at the first byte of a character on each pass; an empty string never enters the loop
  // and is valid.
  for (size_t k = 0; k < s.size();) {
    uint8_t c = uint8_t(s[k]);
    if (c < 0x80) {
      ++k;
      continue;
    }
    // The number of bytes that follow the lead byte. 0xC0 and 0xC1 are left out because they could
    // only begin overlong forms, and a stray continuation byte such as 0x80 matches no branch and
    // is refused.
    size_t n;
    uint8_t low = 0x80, high = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) n = 1;
    else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      // Narrowing the second byte is enough to exclude the bad ranges: E0 80 would be overlong, ED
      // A0 begins the surrogates at U+D800, and further down F4 90 would be U+110000.
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else
      return false;
    // The lead byte and its n followers must all be there, so more than n bytes have to remain. A
    // string ending in E2 82 has 2 left with n = 2 and is refused before anything past the end is
    // read.
    if (s.size() - k <= n) return false;
    uint8_t second = uint8_t(s[k + 1]);
    if (second < low || second > high) return false;
    // From the third byte on there is no special range, so the plain continuation pattern is
    // enough; for two-byte characters the loop does not run.
    for (size_t j = 2; j <= n; ++j)
      if ((uint8_t(s[k + j]) & 0xc0) != 0x80) return false;
    k += n + 1;
  }
  return true;
}


}  // namespace coreml::package
