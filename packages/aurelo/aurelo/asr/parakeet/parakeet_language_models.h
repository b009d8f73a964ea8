#pragma once
// ParakeetLanguageModels: the loader and bundle of any Parakeet-style model
// family made of a preprocessor, an encoder, a decoder, an optional joint
// network and a token vocabulary in one hub repository. A family is a type
// with eleven static values (ParakeetLanguageModelConfig):
//
//   struct MyFamily {
//     static constexpr int blankId = 1024;
//     static inline const Repo repo = Repo::parakeetV3;
//     static constexpr const char* displayName = "My family";
//     static constexpr const char* loggerCategory = "MyFamily";
//     static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
//     static constexpr const char* encoderFileName = "Encoder.mlmodelc";   // the int8 one for
//     two-encoder families static constexpr const char* decoderFileName = "Decoder.mlmodelc";
//     static constexpr const char* vocabularyFileName = "vocab.json";
//     static inline const std::optional<std::string> jointFileName = "Joint.mlmodelc";
//     static constexpr bool supportsInt8Encoder = false;
//     static inline const std::optional<std::string> fp32EncoderFileName = std::nullopt;
//   };
//   auto models = ParakeetLanguageModels<MyFamily>::downloadAndLoad(std::nullopt, true);
//
// The folder given to modelsExist and load is the family's own cache folder
// (defaultCacheDirectory()); the model store is handed its parent and works
// in parent / repo.folderName(). Every request is one call of the store,
// repaired by ModelFolderRepair's rule over the family folder.
//
// The bundle is an immutable value sharing its model objects; the loader
// keeps no state. Throws AsrModelsError, a vocabulary read error, or the
// store's error after the recovery rules.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "aurelo/asr/parakeet/asr_models.h"
#include "coreml/ml_model.h"
#include "coreml/ml_model_configuration.h"

namespace aurelo {

template <typename Config>
concept ParakeetLanguageModelConfig = requires {
  { Config::blankId } -> std::convertible_to<int>;
  { Config::repo } -> std::convertible_to<Repo>;
  { Config::displayName } -> std::convertible_to<std::string>;
  { Config::loggerCategory } -> std::convertible_to<std::string>;
  { Config::preprocessorFileName } -> std::convertible_to<std::string>;
  { Config::encoderFileName } -> std::convertible_to<std::string>;
  { Config::decoderFileName } -> std::convertible_to<std::string>;
  { Config::vocabularyFileName } -> std::convertible_to<std::string>;
  { Config::jointFileName } -> std::convertible_to<std::optional<std::string>>;
  { Config::supportsInt8Encoder } -> std::convertible_to<bool>;
  { Config::fp32EncoderFileName } -> std::convertible_to<std::optional<std::string>>;
};

// A family's eleven values at run time; what the loader's work is done on.
struct ParakeetFamily {
  int blankId = 0;
  Repo repo;
  std::string displayName;
  std::string loggerCategory;
  std::string preprocessorFileName;
  std::string encoderFileName;
  std::string decoderFileName;
  std::string vocabularyFileName;
  std::optional<std::string> jointFileName;
  bool supportsInt8Encoder = false;
  std::optional<std::string> fp32EncoderFileName;

  template <ParakeetLanguageModelConfig Config>
  static ParakeetFamily of() {
    return {Config::blankId,
            Config::repo,
            Config::displayName,
            Config::loggerCategory,
            Config::preprocessorFileName,
            Config::encoderFileName,
            Config::decoderFileName,
            Config::vocabularyFileName,
            Config::jointFileName,
            Config::supportsInt8Encoder,
            Config::fp32EncoderFileName};
  }
};

// The loaded models of one family, whichever it is.
struct ParakeetFamilyModels {
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;  // present exactly when the family has a joint file
  coreml::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  int blankId = 0;
};

// The untyped operations behind ParakeetLanguageModels; `store` null means
// the model hub (HubModelStore::shared()).
namespace parakeet_family {
coreml::MLModelConfiguration defaultConfiguration();
std::filesystem::path defaultCacheDirectory(const ParakeetFamily& family);
// Whether the family's files are complete in `at` (ModelFolderCompleteness).
bool modelsExist(const ParakeetFamily& family, const std::filesystem::path& at);
ParakeetFamilyModels load(const ParakeetFamily& family, const std::filesystem::path& from,
                          bool useInt8Encoder,
                          const std::optional<coreml::MLModelConfiguration>& configuration,
                          const ProgressHandler& progressHandler, AsrModelStore* store);
std::filesystem::path download(const ParakeetFamily& family,
                               const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                               bool downloadBothEncoders, bool force,
                               const ProgressHandler& progressHandler, AsrModelStore* store);
Vocabulary loadVocabulary(const ParakeetFamily& family, const std::filesystem::path& from);
}  // namespace parakeet_family

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetFamilyModels {
  static coreml::MLModelConfiguration defaultConfiguration() {
    return parakeet_family::defaultConfiguration();
  }
  static std::filesystem::path defaultCacheDirectory() {
    return parakeet_family::defaultCacheDirectory(ParakeetFamily::of<Config>());
  }
  static bool modelsExist(const std::filesystem::path& at) {
    return parakeet_family::modelsExist(ParakeetFamily::of<Config>(), at);
  }
  static ParakeetLanguageModels load(
      const std::filesystem::path& from, bool useInt8Encoder,
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr) {
    return {parakeet_family::load(ParakeetFamily::of<Config>(), from, useInt8Encoder, configuration,
                                  progressHandler, store)};
  }
  // The folder that holds the models: `to`, or the family's cache folder.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to,
                                        bool useInt8Encoder, bool downloadBothEncoders = false,
                                        bool force = false,
                                        const ProgressHandler& progressHandler = {},
                                        AsrModelStore* store = nullptr) {
    return parakeet_family::download(ParakeetFamily::of<Config>(), to, useInt8Encoder,
                                     downloadBothEncoders, force, progressHandler, store);
  }
  static ParakeetLanguageModels downloadAndLoad(
      const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr) {
    return load(download(to, useInt8Encoder, false, false, progressHandler, store), useInt8Encoder,
                configuration, progressHandler, store);
  }
};

}  // namespace aurelo
