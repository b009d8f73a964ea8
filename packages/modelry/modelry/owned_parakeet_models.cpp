/*
 * Recognises an installed model folder by the files in it and turns it into a loaded bundle.
 * load() asks layout() for the generation first, and that answer picks the vocabulary file, the
 * decoder and joint names, the engine version and whether an encoder is loaded. The vocabulary is
 * parsed and checked before the models, so its errors win over a missing model. layout() opens the
 * vocabulary only to tell apart two generations with the same model names, and then load() parses
 * it a second time.
 */
#include "modelry/owned_parakeet_models.h"

#include <limits>
#include <vector>

#include "aurelo/asr/streaming/tokenizer.h"
#include "coreml/ml_model.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace modelry {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;
using Layout = OwnedParakeetModels::Layout;

constexpr const char* kUnsupported = "Local speech model is incomplete or unsupported. Reinstall it in Models.";
constexpr const char* kInvalidVocabulary = "Invalid local speech model vocabulary. Reinstall it in Models.";
constexpr const char* kEmptyVocabulary = "Local speech model vocabulary is empty.";
constexpr std::size_t kSharedJointVocabularySize = 8192;

// The error_code overload makes a folder that cannot be examined count as lacking the file instead
// of throwing.
bool has(const fs::path& folder, const char* name) {
  std::error_code ignored;
  return fs::exists(folder / name, ignored);
}

// A token id written in decimal: an optional sign, then digits only.
std::optional<int> tokenId(const std::string& key) {
  const std::optional<int64_t> id = aurelo::Tokenizer::decimalId(key);
  // The range is checked before the cast, because narrowing would wrap 2147483648 to -2147483648,
  // which is a valid id of its own.
  if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*id);
}

// In an array the position is the token id; in an object the key is.
aurelo::Vocabulary vocabularyMap(const foundation::JSONValue& json) {
  aurelo::Vocabulary vocabulary;
  if (const auto* array = json.asArray()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      const std::string* text = (*array)[i].asString();
      if (!text) throw OwnedSpeechModelError(kInvalidVocabulary);
      vocabulary.emplace(static_cast<int>(i), *text);
    }
  } else if (const auto* object = json.asObject()) {
    // Values are checked in a pass of their own, before keys are looked at, so {"x": 1} is invalid
    // even though "x" is no id and would be skipped.
    for (const auto& [key, value] : *object) {
      if (!value.asString()) throw OwnedSpeechModelError(kInvalidVocabulary);
    }
    // Keys are visited in byte order; of two keys naming one id ("01", "1")
    // the first is kept.
    for (const auto& [key, value] : *object) {
      // Keys that are no id are dropped without an error, and emplace leaves an id that is already
      // present as it is.
      if (auto id = tokenId(key)) vocabulary.emplace(*id, *value.asString());
    }
  } else {
    throw OwnedSpeechModelError(kInvalidVocabulary);
  }
  // Tested after the skipping, so {"x": "b"} fails here just as [] does.
  if (vocabulary.empty()) throw OwnedSpeechModelError(kEmptyVocabulary);
  return vocabulary;
}

std::shared_ptr<coreml::MLModel> loadModel(const fs::path& folder, const std::string& name, MLComputeUnits units) {
  const fs::path path = folder / (name + ".mlmodelc");
  std::error_code ignored;
  // Only existence is tested here; a folder with unusable contents passes and fails in the model
  // loader with that loader's error.
  if (!fs::exists(path, ignored)) {
    throw OwnedSpeechModelError("Local speech model is incomplete. Reinstall it in Models (missing " + name + ").");
  }
  MLModelConfiguration configuration;
  configuration.computeUnits = units;
  return coreml::MLModel::load(path, configuration);
}

}  // namespace

// The order of the tests decides: a folder with "JointDecisionv3" is v3 whatever else it holds. A
// missing preprocessor or decoder goes unnoticed here and is reported by load().
std::optional<Layout> OwnedParakeetModels::layout(const fs::path& of) {
  if (has(of, "JointDecisionv3.mlmodelc")) return Layout::v3;
  if (has(of, "Jointerv2.mlmodelc") && has(of, "Decoderv2.mlmodelc")) return Layout::japanese;
  if (!has(of, "JointDecision.mlmodelc")) return std::nullopt;
  if (!has(of, "Encoder.mlmodelc")) return Layout::tdtCtc110m;
  // An unreadable vocabulary gives an empty optional, which never equals 8192, so such a folder
  // counts as v2.
  if (vocabularySize(of / "parakeet_vocab.json") == kSharedJointVocabularySize) return Layout::v3SharedJointName;
  return Layout::v2;
}

// Counts entries without looking at them: 8192 numbers count like 8192 strings, and the keys "01"
// and "1" count as two although vocabularyMap() merges them.
std::optional<std::size_t> OwnedParakeetModels::vocabularySize(const fs::path& url) {
  try {
    foundation::JSONValue json = foundation::parseJSON(foundation::readRegularFile(url));
    if (const auto* array = json.asArray()) return array->size();
    if (const auto* object = json.asObject()) return object->size();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

aurelo::AsrModelVersion OwnedParakeetModels::engineVersion(Layout layout) {
  switch (layout) {
    case Layout::v3:
    case Layout::v3SharedJointName:
      return aurelo::AsrModelVersion::v3;
    case Layout::v2:
      return aurelo::AsrModelVersion::v2;
    case Layout::tdtCtc110m:
      return aurelo::AsrModelVersion::tdtCtc110m;
    case Layout::japanese:
      return aurelo::AsrModelVersion::tdtJa;
  }
  // Reached only by a value outside the enumeration.
  return aurelo::AsrModelVersion::v3;
}

aurelo::AsrModels OwnedParakeetModels::load(const fs::path& from) {
  const std::optional<Layout> found = layout(from);
  if (!found) throw OwnedSpeechModelError(kUnsupported);

  // Describes the bundle as a whole; the preprocessor is still loaded for the CPU alone.
  MLModelConfiguration bundleConfiguration;
  bundleConfiguration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;

  const bool japanese = *found == Layout::japanese;
  const std::string vocabularyName = japanese ? "vocab.json" : "parakeet_vocab.json";
  aurelo::Vocabulary vocabulary = vocabularyMap(foundation::parseJSON(foundation::readRegularFile(from / vocabularyName)));

  // Loaded one after another; a failure drops what was already loaded.
  aurelo::AsrModels bundle;
  if (*found != Layout::tdtCtc110m) bundle.encoder = loadModel(from, "Encoder", MLComputeUnits::cpuAndNeuralEngine);
  bundle.preprocessor = loadModel(from, "Preprocessor", MLComputeUnits::cpuOnly);
  bundle.decoder = loadModel(from, japanese ? "Decoderv2" : "Decoder", MLComputeUnits::cpuAndNeuralEngine);
  // The shared-name v3 layout takes the last branch together with v2 and tdtCtc110m.
  const char* joint = *found == Layout::v3 ? "JointDecisionv3" : japanese ? "Jointerv2" : "JointDecision";
  bundle.joint = loadModel(from, joint, MLComputeUnits::cpuAndNeuralEngine);
  bundle.ctcHead = nullptr;
  bundle.configuration = bundleConfiguration;
  bundle.vocabulary = std::move(vocabulary);
  bundle.version = engineVersion(*found);
  return bundle;
}

}  // namespace modelry
