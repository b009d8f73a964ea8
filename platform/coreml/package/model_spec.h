#pragma once
// What compiling an ML Program needs of a package's serialized `Model`
// message (model.mlmodel): its format version number, the feature
// descriptions, and the program as a model.mil syntax tree. Any other kind
// of model is refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coreml/mil/syntax.h"

namespace coreml::package {

struct FeatureSpec {
  std::string name;
  std::string shortDescription;
  std::string type;      // "MultiArray", "State", "Int64", "Double", "String", "Image", "Dictionary"
  std::string dataType;  // "Float32", "Float16", "Int32", "Int8", "Double"; empty otherwise
  std::vector<int64_t> shape;
  std::vector<std::pair<int64_t, int64_t>> shapeRange;  // per dimension; upper -1 unbounded
  std::vector<std::vector<int64_t>> enumeratedShapes;
  bool isOptional = false;
  double defaultValue = 0;  // an optional input's fill value
};

struct FunctionSpec {
  std::string name;
  std::vector<FeatureSpec> inputs, outputs, states;
};

struct ModelSpec {
  int64_t specificationVersion = 0;
  std::string descriptionBytes;  // the ModelDescription as stored
  std::vector<FeatureSpec> inputs, outputs, states;
  std::vector<FunctionSpec> functions;  // multi-function models
  std::string defaultFunctionName;
  std::map<std::string, std::string> metadata;     // "shortDescription", "version", "author", "license"
  std::map<std::string, std::string> userDefined;
  mil::ProgramSyntax program;
  // Every weight file a BLOBFILE names, as written ("@model_path/...").
  std::vector<std::string> blobFiles;
};

// Throws MilError naming the message and field at fault, also for a model
// that model.mil cannot spell (two functions of one name, an empty tuple or
// half a dictionary type, an op name that is not a string, a control
// character in a feature name, nesting past the reader's limit), so that
// whatever decodes prints and parses back.
ModelSpec decodeModel(std::string_view bytes);

// Well-formed UTF-8 (RFC 3629), the only text a decoded model holds.
bool validUtf8(std::string_view s);

}  // namespace coreml::package
