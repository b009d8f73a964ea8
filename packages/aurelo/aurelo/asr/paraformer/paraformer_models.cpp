/*
 * Maps a precision to the names of its model files and leaves checking, fetching and loading them
 * to one shared ModelBundle. The precision selects only the encoder and decoder; the preprocessor,
 * weight predictor and vocabulary are common to both. downloadAndLoad first makes the folder
 * complete and then loads from it, while load can be called alone on any folder.
 */
#include "aurelo/asr/paraformer/paraformer_models.h"

#include <string>
#include <vector>

#include "aurelo/download/model_names.h"

namespace aurelo {

namespace fs = std::filesystem;
using Names = ModelNames::ParaformerZh;

namespace {

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// other files' globals are initialised.
const ModelBundle& bundle() {
  static const ModelBundle instance(Repo::paraformerLargeZh, "Paraformer", "ParaformerModels");
  return instance;
}

std::string encoderName(ParaformerPrecision p) {
  return std::string(p == ParaformerPrecision::int8 ? Names::encoderInt8 : Names::encoder);
}
std::string decoderName(ParaformerPrecision p) {
  return std::string(p == ParaformerPrecision::int8 ? Names::decoderInt8 : Names::decoder);
}

// download and modelsExist both use this list, so they agree on what a complete bundle is. A file
// added to load belongs here too, or a bundle lacking it would count as complete.
std::vector<std::string> requiredPaths(ParaformerPrecision p) {
  return {std::string(Names::preprocessor) + ".mlmodelc", encoderName(p) + ".mlmodelc",
          std::string(Names::cifAlphas) + ".mlmodelc", decoderName(p) + ".mlmodelc",
          std::string(Names::vocabularyFile)};
}

}  // namespace

std::string_view rawValue(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// The match is case-sensitive: "FP16" and an empty string both give nullopt.
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) {
  if (raw == "fp16") return ParaformerPrecision::fp16;
  if (raw == "int8") return ParaformerPrecision::int8;
  return std::nullopt;
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ProgressHandler& progressHandler) {
  return bundle().download(requiredPaths(precision), std::nullopt, force, progressHandler);
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler) {
  return load(download(precision, false, progressHandler), precision);
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
  return ModelBundle::modelsExist(folder, requiredPaths(precision));
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
  // The preprocessor is kept on the CPU; the other three models may also use the Neural Engine.
  const auto cpuOnly = configurationFor(coreml::MLComputeUnits::cpuOnly);
  const auto neural = configurationFor(coreml::MLComputeUnits::cpuAndNeuralEngine);
  ParaformerModels models;
  models.preprocessor = bundle().loadModel(std::string(Names::preprocessor), folder, cpuOnly);
  models.encoder = bundle().loadModel(encoderName(precision), folder, neural);
  models.cifAlphas = bundle().loadModel(std::string(Names::cifAlphas), folder, neural);
  models.decoder = bundle().loadModel(decoderName(precision), folder, neural);
  models.vocabulary = ModelBundle::loadVocabulary(folder);
  bundle().logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                         ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

}  // namespace aurelo
