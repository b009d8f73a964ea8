/*
 * Turns audio into text in one pass through two models. A file is first resampled to samples; the
 * preprocessor makes features from them, the encoder turns these into per-frame scores, and decode
 * reduces the scores to ids, text and finally text without tags. The number of valid frames
 * travels beside the logits so that decoding stops where real input ends. Methods are const and
 * work on local values, with the models, language and normalisation id set at construction.
 */
#include "aurelo/asr/sensevoice/sense_voice_manager.h"

#include <algorithm>
#include <vector>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/fixed_shape_bundles/frame_features.h"
#include "aurelo/asr/sensevoice/sense_voice_config.h"
#include "aurelo/audio/audio_converter.h"
#include "foundation/text_trimming.h"

namespace aurelo {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
namespace Config = SenseVoiceConfig;

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const ProgressHandler& progressHandler) {
  return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                             Config::defaultLanguage, Config::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) const {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(samples);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) const {
  const auto features = runWaveformPreprocessor(*models_.preprocessor, audio, Config::waveformScale, "SenseVoice");
  const auto [logits, validFrames] = runEncoder(*features);
  return decode(*logits, validFrames);
}

std::pair<std::shared_ptr<MLMultiArray>, int> SenseVoiceManager::runEncoder(const MLMultiArray& features) const {
  // Checked before the frame count is read, since shape()[1] needs the rank to be 3.
  if (features.shape().size() != 3 || features.shape()[2] != Config::featureDim)
    throw ASRError::processingFailed("SenseVoice preprocessor features must be [1, T, " +
                                     std::to_string(Config::featureDim) + "]");
  int frames = static_cast<int>(features.shape()[1]);
  if (frames > Config::maxFrames) {
    logger_.warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                    std::to_string(Config::maxFrames) + " frames");
    // The cap equals the largest bucket, so pickBucket below can always hold the frames; the audio
    // beyond it is not transcribed.
    frames = Config::maxFrames;
  }
  // "speech" has the bucket's length while "speech_lengths" carries the real one: 300 frames go
  // into a bucket of 512 with length 300.
  const coreml::MLDictionaryFeatureProvider input({
      {"speech", MLFeatureValue::featureValue(
                     bucketedFrames(features, frames, Config::pickBucket(frames), Config::featureDim))},
      {"speech_lengths", MLFeatureValue::featureValue(int32Scalar(frames))},
      {"language", MLFeatureValue::featureValue(int32Scalar(language_))},
      {"textnorm", MLFeatureValue::featureValue(int32Scalar(textNorm_))},
  });
  auto logits = requiredOutput(*models_.encoder->prediction(input), "ctc_logits",
                               "SenseVoice encoder produced no `ctc_logits`");
  // The encoder puts out its query frames besides the speech frames, so 300 input frames make 304
  // valid ones.
  return {std::move(logits), frames + Config::numQueryTokens};
}

std::string SenseVoiceManager::decode(const MLMultiArray& logits, int validFrames) const {
  const RowReader reader(logits);
  std::vector<int64_t> ids;
  // -1 equals no row index, so the first non-blank id is always kept.
  int previous = -1;
  for (int frame = 0; frame < std::min(reader.rows(), validFrames); ++frame) {
    const int id = reader.argmax(frame);
    // Greedy CTC: repeats merge and blanks drop. `previous` is also updated on a blank, so 7, 7,
    // 0, 7 gives 7, 7.
    if (id != Config::blankId && id != previous) ids.push_back(id);
    previous = id;
  }
  // Trimming comes last because removing a leading tag can expose whitespace.
  return foundation::trimmingWhitespace(removingTags(vocabularyText(ids, models_.vocabulary)));
}

// Removes each "<|...|>" and keeps the text between. In "<|en|>hi" the tag opens at 0 and its
// second bar is at 4, so copying resumes at 6 and gives "hi".
std::string SenseVoiceManager::removingTags(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (size_t open = text.find("<|"); open != std::string::npos; open = text.find("<|", open + 1)) {
    const size_t bar = text.find('|', open + 2);
    // An opening without a proper close is skipped without moving `from`, so its characters stay
    // in the output.
    if (bar == std::string::npos || bar + 1 >= text.size() || text[bar + 1] != '>') continue;
    out.append(text, from, open - from);
    from = bar + 2;
    open = bar + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace aurelo
