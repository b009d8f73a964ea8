#pragma once
// ParaformerModels: the Paraformer-large bundle (preprocessor, encoder, CIF
// weight predictor, decoder, vocabulary) in the folder "paraformer-large-zh"
// of the model cache, and its precision.
//
//   auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, nullptr);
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

enum class ParaformerPrecision { fp16, int8 };

std::string_view rawValue(ParaformerPrecision precision);  // "fp16", "int8"
// Exactly "fp16" or "int8".
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw);

struct ParaformerModels {
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> cifAlphas;
  std::shared_ptr<coreml::MLModel> decoder;
  ModelBundle::Vocabulary vocabulary;

  // The cached folder, fetched unless `force` is false and the bundle is
  // complete. The hub always fetches both precisions' models.
  static std::filesystem::path download(ParaformerPrecision precision, bool force,
                                        const ProgressHandler& progressHandler);
  static ParaformerModels downloadAndLoad(ParaformerPrecision precision, const ProgressHandler& progressHandler);
  static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
  // Every compiled model of the precision and vocab.json, complete.
  static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
};

}  // namespace aurelo

template <>
struct std::hash<aurelo::ParaformerPrecision> {
  size_t operator()(aurelo::ParaformerPrecision precision) const noexcept {
    return std::hash<std::string_view>()(aurelo::rawValue(precision));
  }
};
