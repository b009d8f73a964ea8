#pragma once
// ParaformerManager: Chinese speech to text with Paraformer-large. The
// preprocessor's features go through the encoder at a bucket length, the
// CIF weight predictor gives one weight per frame, integrate-and-fire turns
// them into token embeddings, and the decoder scores every token slot in one
// pass. One call hears at most 512 feature frames (about 30 s): the rest is
// cut with a warning.
//
//   ParaformerManager paraformer(ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, nullptr));
//   std::string text = paraformer.transcribe(samples);  // 16 kHz mono
//
// Holds only its immutable bundle: calls may run from any thread at once.
// Failures: ASRError processingFailed for a missing or short model output;
// the audio converter's and the model layer's errors unchanged.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "aurelo/asr/paraformer/paraformer_models.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

class ParaformerManager {
 public:
  explicit ParaformerManager(ParaformerModels models);
  static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                 const ProgressHandler& progressHandler);

  std::string transcribe(const std::filesystem::path& audioURL) const;
  std::string transcribe(std::span<const float> audio) const;

 private:
  std::shared_ptr<coreml::MLMultiArray> runEncoder(const coreml::MLMultiArray& features, int validLen,
                                                   int bucket) const;
  std::vector<float> runCifAlphas(const std::shared_ptr<coreml::MLMultiArray>& encOut, int validLen) const;
  std::shared_ptr<coreml::MLMultiArray> runDecoder(const std::vector<std::vector<float>>& encRows, int validLen,
                                                   const std::vector<std::vector<float>>& embeds,
                                                   int tokenCount) const;
  std::string decode(const coreml::MLMultiArray& logits, int tokenCount) const;

  ParaformerModels models_;
  AppLogger logger_{"ParaformerManager"};
};

}  // namespace aurelo
