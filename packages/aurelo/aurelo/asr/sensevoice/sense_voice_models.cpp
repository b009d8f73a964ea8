#include "aurelo/asr/sensevoice/sense_voice_models.h"

#include <string>
#include <vector>

#include "aurelo/asr/fixed_shape_bundles/frame_features.h"
#include "aurelo/asr/sensevoice/sense_voice_config.h"
#include "aurelo/download/model_names.h"

namespace aurelo {

namespace fs = std::filesystem;
using Names = ModelNames::SenseVoice;
using Precision = SenseVoiceEncoderPrecision;

namespace {

const ModelBundle& bundle() {
  static const ModelBundle instance(Repo::senseVoiceSmall, "SenseVoice", "SenseVoiceModels");
  return instance;
}

std::string encoderName(Precision p) {
  switch (p) {
    case Precision::int8:
      return std::string(Names::encoderInt8);
    case Precision::fp32:
      return std::string(Names::encoderFp32);
    case Precision::fp16:
      break;
  }
  return std::string(Names::encoder);
}

std::vector<std::string> requiredPaths(Precision p) {
  return {std::string(Names::preprocessor) + ".mlmodelc", encoderName(p) + ".mlmodelc",
          std::string(Names::vocabularyFile)};
}

}  // namespace

int SenseVoiceConfig::pickBucket(int frames) { return aurelo::pickBucket(buckets, frames); }

std::string_view rawValue(Precision precision) {
  switch (precision) {
    case Precision::int8:
      return "int8";
    case Precision::fp32:
      return "fp32";
    case Precision::fp16:
      break;
  }
  return "fp16";
}

std::optional<Precision> senseVoicePrecisionFromRawValue(std::string_view raw) {
  for (const Precision p : {Precision::fp16, Precision::int8, Precision::fp32})
    if (raw == rawValue(p)) return p;
  return std::nullopt;
}

fs::path SenseVoiceModels::download(Precision precision, bool force, const ProgressHandler& progressHandler) {
  return bundle().download(requiredPaths(precision), std::string(rawValue(precision)), force, progressHandler);
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(Precision precision, const ProgressHandler& progressHandler) {
  return load(download(precision, false, progressHandler), precision);
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, Precision precision) {
  return ModelBundle::modelsExist(folder, requiredPaths(precision));
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, Precision precision) {
  const auto encoderUnits =
      precision == Precision::fp32 ? coreml::MLComputeUnits::all : coreml::MLComputeUnits::cpuAndNeuralEngine;
  SenseVoiceModels models;
  models.preprocessor = bundle().loadModel(std::string(Names::preprocessor), folder,
                                           configurationFor(coreml::MLComputeUnits::cpuOnly));
  models.encoder = bundle().loadModel(encoderName(precision), folder, configurationFor(encoderUnits));
  models.vocabulary = ModelBundle::loadVocabulary(folder);
  bundle().logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                         ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

}  // namespace aurelo
