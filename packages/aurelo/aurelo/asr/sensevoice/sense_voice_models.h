#pragma once
// SenseVoiceModels: the SenseVoice-small bundle (preprocessor, encoder of
// one precision, vocabulary) in the folder "sensevoice-small" of the model
// cache, and the encoder's precision.
//
//   auto models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8, nullptr);
//
// A bundle is an immutable value whose copies share the loaded models; safe
// to share. The static operations keep no state. Failures as ModelBundle's.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "aurelo/asr/fixed_shape_bundles/model_bundle.h"
#include "aurelo/download/download_progress.h"
#include "coreml/ml_model.h"

namespace aurelo {

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

std::string_view rawValue(SenseVoiceEncoderPrecision precision);  // "fp16", "int8", "fp32"
// Exactly "fp16", "int8" or "fp32".
std::optional<SenseVoiceEncoderPrecision> senseVoicePrecisionFromRawValue(std::string_view raw);

struct SenseVoiceModels {
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  ModelBundle::Vocabulary vocabulary;

  // The cached folder, fetched (the precision's encoder only) unless
  // `force` is false and the bundle is complete.
  static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force,
                                        const ProgressHandler& progressHandler);
  static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                          const ProgressHandler& progressHandler);
  static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
  // The compiled preprocessor and encoder of the precision, and vocab.json,
  // complete.
  static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
};

}  // namespace aurelo

template <>
struct std::hash<aurelo::SenseVoiceEncoderPrecision> {
  size_t operator()(aurelo::SenseVoiceEncoderPrecision precision) const noexcept {
    return std::hash<std::string_view>()(aurelo::rawValue(precision));
  }
};
