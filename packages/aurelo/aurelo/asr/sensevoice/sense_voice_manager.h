#pragma once
// SenseVoiceManager: multilingual speech to text with SenseVoice-small, a
// CTC recogniser. The preprocessor's features go through the encoder at a
// bucket length with the manager's language and text-normalisation ids;
// its score rows (four query frames, then one per feature frame) are
// decoded greedily and every "<|…|>" tag is removed. One call hears at most
// 1800 feature frames (about 108 s): the rest is cut with a warning.
//
//   SenseVoiceManager senseVoice(SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8, nullptr),
//                                SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
//   std::string text = senseVoice.transcribe(samples);  // 16 kHz mono
//
// Holds only immutable values: calls may run from any thread at once.
// Failures: ASRError processingFailed for a missing model output; the audio
// converter's and the model layer's errors unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "aurelo/asr/sensevoice/sense_voice_models.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

class SenseVoiceManager {
 public:
  SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm);
  // Downloads when needed, loads, and uses language 0 and text normalisation 15.
  static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                 const ProgressHandler& progressHandler);

  std::string transcribe(const std::filesystem::path& audioURL) const;
  std::string transcribe(std::span<const float> audio) const;

  // `text` without its "<|" … "|>" tags (no "|" inside a tag).
  static std::string removingTags(const std::string& text);

 private:
  std::pair<std::shared_ptr<coreml::MLMultiArray>, int> runEncoder(const coreml::MLMultiArray& features) const;
  std::string decode(const coreml::MLMultiArray& logits, int validFrames) const;

  SenseVoiceModels models_;
  int32_t language_;
  int32_t textNorm_;
  AppLogger logger_{"SenseVoiceManager"};
};

}  // namespace aurelo
