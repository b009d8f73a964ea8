// mlrun: a test tool for model folders.
//
//   mlrun FOLDER --describe
//       prints the model's inputs and outputs (types, shapes, flexibility)
//       and its creator metadata as JSON.
//   mlrun FOLDER --input NAME=FILE.npy ... --output-dir DIR [--function NAME]
//       runs one prediction and writes each output as DIR/NAME.npy in the
//       output's own dtype.
//
// Exits 1 with the error on standard error when loading or prediction fails,
// 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/ml_error.h"
#include "coreml/ml_model.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

// Kept apart from other runtime errors so that main can exit with 2 instead of 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NpyType {
  const char* descr;
  MLMultiArrayDataType type;
};
// Used in both directions: readNpy looks up the type by descr, writeNpy the descr by type. The "<"
// means little-endian, and element bytes are copied unswapped both ways, so the host has to be
// little-endian too.
constexpr NpyType kNpyTypes[] = {{"<f4", MLMultiArrayDataType::float32},
                                 {"<f2", MLMultiArrayDataType::float16},
                                 {"<f8", MLMultiArrayDataType::float64},
                                 {"<i4", MLMultiArrayDataType::int32}};

// Finds a value by scanning the header text, not by parsing the dictionary. The quoted key is
// located first, then the colon after it, and the value's first character decides where it ends.
// From "'shape': (2, 3), " it returns "2, 3", from "'descr': '<f4', " it returns "<f4", and from
// "'fortran_order': False, " it returns "False".
std::string headerValue(const std::string& header, const std::string& key) {
  auto at = header.find("'" + key + "'");
  if (at == std::string::npos) throw std::runtime_error("NumPy header has no '" + key + "'");
  at = header.find(':', at);
  if (at == std::string::npos) throw std::runtime_error("malformed NumPy header");
  ++at;
  while (at < header.size() && header[at] == ' ') ++at;
  char open = header[at];
  // A bare value runs to the next comma. Tuples and strings need their own closing character,
  // because a tuple has commas inside it.
  char close = open == '(' ? ')' : open == '\'' ? '\'' : ',';
  size_t end = header.find(close, at + 1);
  if (end == std::string::npos) throw std::runtime_error("malformed NumPy header");
  return header.substr(open == '(' || open == '\'' ? at + 1 : at, end - (open == '(' || open == '\'' ? at + 1 : at));
}

// Checks the file's sizes step by step before using them, then copies the values into a new array.
// Every failure throws, which main turns into exit code 1.
std::shared_ptr<MLMultiArray> readNpy(const fs::path& path) {
  std::string bytes = foundation::readFile(path);
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error(path.string() + " is not a NumPy file");
  size_t headerLength, start;
  // Format version 1 stores the header length in two bytes, later versions in four, low byte
  // first. The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
  // turn negative and spoil the sum.
  if (bytes[6] == 1) {
    headerLength = uint8_t(bytes[8]) | size_t(uint8_t(bytes[9])) << 8;
    start = 10;
  } else {
    // The first check promised only 10 bytes, and the longer length field reaches to byte 11.
    if (bytes.size() < 12) throw std::runtime_error(path.string() + " is truncated");
    headerLength = uint8_t(bytes[8]) | size_t(uint8_t(bytes[9])) << 8 | size_t(uint8_t(bytes[10])) << 16 | size_t(uint8_t(bytes[11])) << 24;
    start = 12;
  }
  if (start + headerLength > bytes.size()) throw std::runtime_error(path.string() + " is truncated");
  std::string header = bytes.substr(start, headerLength);
  std::string descr = headerValue(header, "descr");
  if (headerValue(header, "fortran_order").find("False") == std::string::npos)
    throw std::runtime_error(path.string() + ": Fortran order is not supported");
  std::vector<int64_t> shape;
  std::string dims = headerValue(header, "shape");
  // Each round skips separators and reads one number, with stoll reporting how many characters it
  // used. "2, 3" gives {2, 3}, the one-dimensional "5," gives {5}, and an empty tuple leaves the
  // shape without dimensions.
  for (size_t at = 0; at < dims.size();) {
    while (at < dims.size() && (dims[at] == ' ' || dims[at] == ',')) ++at;
    if (at >= dims.size()) break;
    size_t used = 0;
    shape.push_back(std::stoll(dims.substr(at), &used));
    at += used;
  }
  const NpyType* type = nullptr;
  for (const auto& t : kNpyTypes)
    if (descr == t.descr) type = &t;
  if (type == nullptr) throw std::runtime_error(path.string() + ": dtype " + descr + " is not supported");
  auto array = std::make_shared<MLMultiArray>(shape, type->type);
  size_t data = size_t(array->count()) * coreml::elementSize(type->type);
  // The subtraction cannot wrap, because the header was already checked to fit in the file. Bytes
  // beyond the needed data are ignored.
  if (bytes.size() - start - headerLength < data) throw std::runtime_error(path.string() + " holds fewer values than its shape");
  std::memcpy(array->dataPointer(), bytes.data() + start + headerLength, data);
  return array;
}

// Writes a version 1 file in the form readNpy accepts, with the values in row-major order.
void writeNpy(const fs::path& path, const MLMultiArray& array) {
  const char* descr = "<f4";
  for (const auto& t : kNpyTypes)
    if (t.type == array.dataType()) descr = t.descr;
  std::string shape;
  for (size_t k = 0; k < array.shape().size(); ++k) shape += (k ? ", " : "") + std::to_string(array.shape()[k]);
  // A one-element Python tuple needs its trailing comma; "(5)" would be a plain number.
  if (array.shape().size() == 1) shape += ",";
  // Spaces and a final newline pad the header so that the data starts at a multiple of 64. For a
  // "<f4" array of shape (2, 3) the text has 59 characters; 58 spaces and the newline make it 118,
  // and with the 10 bytes before it the data begins at 128.
  std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" + shape + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out = "\x93NUMPY";
  out += char(1);
  out += char(0);
  out += char(header.size() & 0xff);
  out += char(header.size() >> 8);
  out += header;
  size_t element = coreml::elementSize(array.dataType());
  const char* base = static_cast<const char*>(array.dataPointer());
  // Goes through storageOffset for each element instead of copying one block, so the file follows
  // index order even when the array's storage does not. The offset counts elements, hence the
  // scaling to bytes.
  for (int64_t k = 0; k < array.count(); ++k) out.append(base + array.storageOffset(k) * int64_t(element), element);
  foundation::writeFileAtomically(path, out);
}

JSONValue shapeJSON(const std::vector<int64_t>& shape) {
  JSONArray a;
  for (int64_t d : shape) a.emplace_back(d);
  return a;
}

JSONValue featureJSON(const coreml::MLFeatureDescription& d) {
  JSONObject o{{"name", d.name}, {"isOptional", d.isOptional}};
  if (d.multiArrayConstraint) {
    const auto& c = *d.multiArrayConstraint;
    o["type"] = "MultiArray";
    o["dataType"] = coreml::dataTypeName(c.dataType);
    o["shape"] = shapeJSON(c.shape);
    // The flexible-shape keys appear only for the matching constraint type. A range becomes one
    // [low, high] pair per dimension, such as [1, 512].
    if (c.shapeConstraint.type == coreml::MLMultiArrayShapeConstraintType::range) {
      JSONArray ranges;
      for (const auto& [lo, hi] : c.shapeConstraint.sizeRangeForDimension) ranges.emplace_back(JSONArray{lo, hi});
      o["shapeRange"] = ranges;
    } else if (c.shapeConstraint.type == coreml::MLMultiArrayShapeConstraintType::enumerated) {
      JSONArray shapes;
      for (const auto& s : c.shapeConstraint.enumeratedShapes) shapes.push_back(shapeJSON(s));
      o["enumeratedShapes"] = shapes;
    }
  }
  if (!d.shortDescription.empty()) o["shortDescription"] = d.shortDescription;
  return o;
}

int describe(const std::string& name, const coreml::MLModelDescription& d) {
  JSONArray inputs, outputs;
  // Walking the name lists keeps the model's own order; a listed name without a description makes
  // at() throw.
  for (const auto& name : d.inputNames) inputs.push_back(featureJSON(d.inputDescriptionsByName.at(name)));
  for (const auto& name : d.outputNames) outputs.push_back(featureJSON(d.outputDescriptionsByName.at(name)));
  JSONObject creator, metadata;
  for (const auto& [k, v] : d.creatorDefinedMetadata) creator[k] = v;
  for (const auto& [k, v] : d.metadata) metadata[k] = v;
  JSONObject root{{"name", name}, {"inputs", inputs}, {"outputs", outputs}, {"creatorDefinedMetadata", creator}, {"metadata", metadata}};
  foundation::JSONWriteOptions options;
  options.pretty = true;
  options.escapeSlashes = false;
  std::cout << foundation::writeJSON(root, options) << "\n";
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 3) throw UsageError("usage: mlrun FOLDER --describe | --input NAME=FILE.npy ... --output-dir DIR");
  fs::path folder = argv[1];
  bool describeOnly = false;
  std::map<std::string, fs::path> inputs;
  std::optional<fs::path> outputDir;
  coreml::MLModelConfiguration configuration;
  for (int k = 2; k < argc; ++k) {
    std::string arg = argv[k];
    // Takes the following argument and advances k, so the loop does not read it again as an
    // option. Whatever follows is taken, even text that starts with dashes.
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--describe") {
      describeOnly = true;
    } else if (arg == "--input") {
      std::string spec = value();
      auto eq = spec.find('=');
      // The split is at the first "=", so a path may contain more of them: "x=a=b.npy" names input
      // x and file a=b.npy. When a name is repeated, the last path wins.
      if (eq == std::string::npos || eq == 0) throw UsageError("--input takes NAME=FILE.npy");
      inputs[spec.substr(0, eq)] = spec.substr(eq + 1);
    } else if (arg == "--output-dir") {
      outputDir = value();
    } else if (arg == "--function") {
      configuration.functionName = value();
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  // Describing takes precedence: any inputs and output directory given along with it are ignored.
  if (describeOnly) return describe(folder.stem().string(), coreml::MLModel::describe(folder, configuration));
  auto model = coreml::MLModel::load(folder, configuration);
  if (!outputDir) throw UsageError("--output-dir is required to run a prediction");
  std::map<std::string, coreml::MLFeatureValue> features;
  for (const auto& [name, path] : inputs) features[name] = coreml::MLFeatureValue::featureValue(readNpy(path));
  auto result = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(features)));
  // Created only after the prediction has succeeded, so a failed run leaves no new directory
  // behind.
  foundation::createDirectories(*outputDir);
  for (const auto& name : model->modelDescription().outputNames) {
    auto value = result->featureValue(name);
    // Outputs that are absent or are not arrays are skipped without a message.
    if (value && value->multiArrayValue()) writeNpy(*outputDir / (name + ".npy"), *value->multiArrayValue());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "mlrun: " << e.what() << "\n";
    return 2;
  } catch (const foundation::Error& e) {
    std::cerr << "mlrun: " << e.description() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "mlrun: " << e.what() << "\n";
    return 1;
  }
}
