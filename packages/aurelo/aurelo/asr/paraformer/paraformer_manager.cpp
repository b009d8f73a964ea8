/*
 * Turns samples into text by running four models in turn: features, encoder frames, one weight per
 * frame, then logits for the token slots. The methods are const and pass arrays on as arguments,
 * so a call leaves no result behind for the next one. The valid frame count is settled early in
 * transcribe and travels beside the padded arrays, whose shapes no longer tell real frames from
 * padding. Sizes are checked before rows or weights are read by index.
 */
#include "aurelo/asr/paraformer/paraformer_manager.h"

#include <algorithm>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/fixed_shape_bundles/frame_features.h"
#include "aurelo/asr/paraformer/paraformer_cif.h"
#include "aurelo/asr/paraformer/paraformer_config.h"
#include "aurelo/audio/audio_converter.h"

namespace aurelo {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace Config = ParaformerConfig;

namespace {

// A float32 [1, slots, width] array of zeros with row k = rows[k] for k < count.
std::shared_ptr<MLMultiArray> slotArray(const std::vector<std::vector<float>>& rows, int count, int slots) {
  // The caller keeps count within slots and gives rows of at least 512 floats. transcribe ensures
  // this by capping frames at 512 and tokens at 128.
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, slots, Config::encoderDim},
                                              MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(array->dataPointer());
  // The leading dimension of 1 adds no offset, so row k starts at float k * 512: row 2 begins at
  // 1024.
  for (size_t k = 0; k < static_cast<size_t>(count); ++k)
    std::copy_n(rows[k].begin(), Config::encoderDim, out + k * Config::encoderDim);
  return array;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const ProgressHandler& progressHandler) {
  return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) const {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(samples);
}

std::string ParaformerManager::transcribe(std::span<const float> audio) const {
  const auto features = runWaveformPreprocessor(*models_.preprocessor, audio, Config::waveformScale, "Paraformer");
  // An array of fewer than two dimensions counts as 0 frames here; runEncoder then rejects it by
  // its shape.
  int frames = features->shape().size() >= 2 ? static_cast<int>(features->shape()[1]) : 0;
  // The decoder's `enc` input has exactly 512 frame slots, so the cut comes before the encoder
  // runs. From here the bucket is therefore 128, 256 or 512: 200 frames take 256, and 300 take
  // 512.
  if (frames > Config::decoderEncFrames) {
    logger_.warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                    std::to_string(Config::decoderEncFrames));
    frames = Config::decoderEncFrames;
  }
  const auto encOut = runEncoder(*features, frames, Config::pickEncoderBucket(frames));
  const std::vector<float> alphas = runCifAlphas(encOut, frames);
  const RowReader reader(*encOut);
  // The encoder works on a whole bucket, so more rows than frames are fine and the surplus is
  // ignored. Fewer would make the row loop below read past the end.
  if (reader.rows() < frames || reader.columns() < Config::encoderDim)
    throw ASRError::processingFailed("Paraformer encoder output is shorter than " + std::to_string(frames) +
                                     " frames of " + std::to_string(Config::encoderDim));
  std::vector<std::vector<float>> rows;
  for (int t = 0; t < frames; ++t) rows.push_back(reader.row(t, Config::encoderDim));
  const auto embeds = ParaformerCif::integrateAndFire(rows, alphas);
  // The decoder has 128 token slots: 150 fired embeddings give 128 tokens, and the last 22 are
  // left out.
  const int tokens = std::min(static_cast<int>(embeds.size()), Config::decoderMaxTokens);
  // Silence ends here with an empty string, so the decoder is never run with a token count of 0.
  if (tokens == 0) return {};
  return decode(*runDecoder(rows, frames, embeds, tokens), tokens);
}

std::shared_ptr<MLMultiArray> ParaformerManager::runEncoder(const MLMultiArray& features, int validLen,
                                                            int bucket) const {
  // The width must be known to be 560 before bucketedFrames copies rows of that width.
  if (features.shape().size() != 3 || features.shape()[2] != Config::featureDim)
    throw ASRError::processingFailed("Paraformer preprocessor features must be [1, T, " +
                                     std::to_string(Config::featureDim) + "]");
  // The bucket sets the array's length and speech_lengths says how much of it is real: 200 frames
  // go in as 256 rows with a length of 200.
  const coreml::MLDictionaryFeatureProvider input({
      {"speech", MLFeatureValue::featureValue(bucketedFrames(features, validLen, bucket, Config::featureDim))},
      {"speech_lengths", MLFeatureValue::featureValue(int32Scalar(validLen))},
  });
  return requiredOutput(*models_.encoder->prediction(input), "enc_out", "Paraformer encoder produced no `enc_out`");
}

std::vector<float> ParaformerManager::runCifAlphas(const std::shared_ptr<MLMultiArray>& encOut, int validLen) const {
  const coreml::MLDictionaryFeatureProvider input({{"enc_out", MLFeatureValue::featureValue(encOut)}});
  const auto alphas =
      requiredOutput(*models_.cifAlphas->prediction(input), "alphas", "Paraformer CifAlphas produced no `alphas`");
  // Integrate-and-fire reads one weight per frame.
  if (alphas->count() < validLen)
    throw ASRError::processingFailed("Paraformer CifAlphas gave " + std::to_string(alphas->count()) +
                                     " weights for " + std::to_string(validLen) + " frames");
  std::vector<float> weights(static_cast<size_t>(validLen));
  for (int t = 0; t < validLen; ++t) weights[static_cast<size_t>(t)] = static_cast<float>((*alphas)[t]);
  return weights;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows,
                                                            int validLen,
                                                            const std::vector<std::vector<float>>& embeds,
                                                            int tokenCount) const {
  // Both inputs have fixed slots, so each comes with its own count, elen for frames and tn for
  // tokens.
  const coreml::MLDictionaryFeatureProvider input({
      {"enc", MLFeatureValue::featureValue(slotArray(encRows, validLen, Config::decoderEncFrames))},
      {"elen", MLFeatureValue::featureValue(int32Scalar(validLen))},
      {"ac", MLFeatureValue::featureValue(slotArray(embeds, tokenCount, Config::decoderMaxTokens))},
      {"tn", MLFeatureValue::featureValue(int32Scalar(tokenCount))},
  });
  return requiredOutput(*models_.decoder->prediction(input), "logits", "Paraformer decoder produced no `logits`");
}

std::string ParaformerManager::decode(const MLMultiArray& logits, int tokenCount) const {
  const RowReader reader(logits);
  std::vector<int64_t> ids;
  // Each slot stands for one token, so equal neighbours are both kept, unlike in CTC decoding
  // where repeats collapse. Slots from tokenCount on hold only padding and are not read.
  for (int k = 0; k < std::min(tokenCount, reader.rows()); ++k) {
    const int id = reader.argmax(k);
    if (id != Config::blankId && id != Config::sosId && id != Config::eosId) ids.push_back(id);
  }
  return vocabularyText(ids, models_.vocabulary);
}

}  // namespace aurelo
