#pragma once
// What a loaded model takes and gives: its inputs and outputs with types,
// shapes and shape flexibility, and its creator-defined metadata. Immutable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coreml/ml_feature.h"
#include "coreml/ml_multi_array.h"

namespace coreml {

enum class MLMultiArrayShapeConstraintType { unspecified = 1, enumerated = 2, range = 3 };

struct MLMultiArrayShapeConstraint {
  MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
  std::vector<std::vector<int64_t>> enumeratedShapes;
  // Per dimension [lower, upper]; upper -1 means unbounded.
  std::vector<std::pair<int64_t, int64_t>> sizeRangeForDimension;
};

struct MLMultiArrayConstraint {
  std::vector<int64_t> shape;  // the fixed or default shape; empty when unknown
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::multiArray;
  bool isOptional = false;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;
  std::string shortDescription;
};

// Keys of the metadata map.
inline constexpr const char* MLModelCreatorDefinedKey = "MLModelCreatorDefinedKey";
inline constexpr const char* MLModelDescriptionKey = "MLModelDescriptionKey";
inline constexpr const char* MLModelVersionStringKey = "MLModelVersionStringKey";
inline constexpr const char* MLModelAuthorKey = "MLModelAuthorKey";
inline constexpr const char* MLModelLicenseKey = "MLModelLicenseKey";

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  std::vector<std::string> inputNames;   // in the model's own order
  std::vector<std::string> outputNames;  // in the model's own order
  // States a prediction keeps between calls (type state, a float16 array
  // constraint with the fixed shape).
  std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
  std::map<std::string, std::string> creatorDefinedMetadata;
  std::map<std::string, std::string> metadata;  // description, version, author, license
};

}  // namespace coreml
