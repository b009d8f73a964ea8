#pragma once
// CoherePipeline: the Cohere encoder-decoder recogniser. One encoder pass
// over at most 35 s of log-mel features, then greedy decoding with a
// decoder whose key/value cache lives outside the model (passed in and out
// at every step), started from the language's ten-token prompt, with a
// repetition penalty and a no-repeat n-gram ban on the scores.
// transcribeLong walks longer audio in 35 s windows 30 s apart and joins
// their token streams where they overlap.
//
//   auto models = CoherePipeline::loadModels(dir, dir, dir, CoherePipeline::DecoderVariant::v2,
//                                            coreml::MLComputeUnits::cpuAndNeuralEngine);
//   CoherePipeline pipeline;
//   auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::english,
//                                         96, 1.0f, 0);
//
// The pipeline holds only its immutable front end, so calls may run from
// several threads at once; each call makes its own caches and masks. A
// LoadedModels bundle is immutable and shares its two models. Errors:
// CohereAsrError for the recogniser's own failures; the model layer's
// MLModelError, PlatformError and JSON errors pass through unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aurelo/asr/cohere/cohere_asr_config.h"
#include "aurelo/asr/cohere/cohere_mel_spectrogram.h"
#include "coreml/ml_model.h"

namespace aurelo {

class CoherePipeline {
 public:
  // Both take the cache from outside; they differ in the self-attention
  // mask: 108 positions fixed (v2) or as long as the positions fed (v1).
  enum class DecoderVariant { v2, v1 };
  static std::string_view compiledFileName(DecoderVariant variant);
  static bool usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }
  static std::string_view caseName(DecoderVariant variant);  // "v2", "v1"

  using Vocabulary = std::unordered_map<int64_t, std::string>;

  struct LoadedModels {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v2;
  };

  struct TranscriptionResult {
    std::string text;
    std::vector<int> tokenIds;  // without the prompt and the end token
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
  };

  // Loads encoderDir/"cohere_encoder.mlmodelc", the variant's decoder from
  // decoderDir (which must take "k_cache_0") and vocabDir/"vocab.json".
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 coreml::MLComputeUnits computeUnits);
  // Token pieces joined, byte pieces decoded as UTF-8 (invalid sequences
  // repaired), ids 0-4, unknown ids and control pieces dropped, "▁" made a
  // space, outer spaces and tabs trimmed.
  static std::string convertTokensToText(std::span<const int> tokens, const Vocabulary& vocabulary);

  explicit CoherePipeline(CohereMelSpectrogram mel = {});

  // One window: audio past 35 s is not heard. `repetitionPenalty` 1 and
  // `noRepeatNgram` below 1 switch those off; `maxNewTokens` is at least 0.
  // Both forms refuse samples that are not finite or beyond
  // kMaxSampleMagnitude before any model runs (CohereAsrError::invalidInput,
  // finite_samples.h).
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                 int noRepeatNgram) const;
  // Audio of any length; a failure in any window fails the call.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                     int noRepeatNgram) const;

  // max(1, min(S, ceil(featureLength * encoderFrames / melFrames))).
  static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);
  // prefix + suffix, less the suffix's head up to the end of the longest run
  // it shares with the prefix's tail (when that run reaches minMatch).
  static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                            int windowTokens, int minMatch);
  static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
  static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n);
  static std::vector<float> copyLogitsFloat32(const coreml::MLMultiArray& logits);
  static void zeroFill(coreml::MLMultiArray& array);
  static std::shared_ptr<coreml::MLMultiArray> buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                       coreml::MLMultiArrayDataType dtype);
  static std::shared_ptr<coreml::MLMultiArray> buildSelfAttentionMask(int step, bool useStatic,
                                                                      coreml::MLMultiArrayDataType dtype);

 private:
  struct Window {
    std::vector<int> tokens;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
  };
  Window transcribeWindow(std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
                          int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;
  static std::pair<std::shared_ptr<coreml::MLMultiArray>, int> runEncoder(
      const std::vector<std::vector<float>>& paddedMel, int featureLength, const coreml::MLModel& encoder);
  static std::vector<int> decodeCacheExternal(const std::shared_ptr<coreml::MLMultiArray>& encoderHidden,
                                              int encoderValidFrames, CohereAsrConfig::Language language,
                                              int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                              const coreml::MLModel& decoder, bool useStaticSelfMask);

  CohereMelSpectrogram melExtractor_;
};

}  // namespace aurelo
