#pragma once
// PocketTtsManager: the front door of the PocketTTS synthesiser for one
// language pack. initialize() once (the model store fetches and loads the
// pack), then text becomes a WAV image, a detailed result, a frame stream or
// a session that takes text piece by piece; voices can be cloned from a
// short recording. Every synthesis before initialize(), or after cleanup(),
// fails with modelNotFound("PocketTTS model not initialized").
//
// Thread-safe: state is read once at the start of each call under a lock that
// is never held across a model call, so cleanup() or setDefaultVoice() may
// run while a synthesis is under way without affecting it. Streams and
// sessions handed out keep the models they were given.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_frame_stream.h"
#include "aurelo/tts/pocket/pocket_tts_model_store.h"
#include "aurelo/tts/pocket/pocket_tts_session.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_result.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"

namespace aurelo {

class PocketTtsManager {
 public:
  // `directory` absent: the synthesis cache root. Nothing is loaded.
  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                            PocketTtsLanguage language = PocketTtsLanguage::english,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);

  PocketTtsLanguage language() const { return language_; }
  bool isAvailable() const;
  void initialize();
  void setDefaultVoice(std::string voice);
  // The store keeps its models, so a later initialize() is cheap.
  void cleanup();

  static constexpr float kTemperature = PocketTtsConstants::temperature;
  static constexpr int kMaxTokens = PocketTtsConstants::maxTokensPerChunk;

  // Absent voice: the default voice.
  std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                       float temperature = kTemperature, bool deEss = true,
                                       int maxTokensPerChunk = kMaxTokens);
  std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                       float temperature = kTemperature, bool deEss = true,
                                       int maxTokensPerChunk = kMaxTokens);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                           std::optional<std::string> voice = std::nullopt,
                                                           float temperature = kTemperature, bool deEss = true,
                                                           int maxTokensPerChunk = kMaxTokens);
  PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                           float temperature = kTemperature, int maxTokensPerChunk = kMaxTokens);
  PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                           float temperature = kTemperature, int maxTokensPerChunk = kMaxTokens);
  std::unique_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                float temperature = kTemperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature = kTemperature,
                                                std::optional<std::uint64_t> seed = std::nullopt);
  // Synthesises first and then replaces the file whole, so a failure leaves
  // an existing file as it was.
  void synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                        std::optional<std::string> voice = std::nullopt, float temperature = kTemperature,
                        bool deEss = true, int maxTokensPerChunk = kMaxTokens);

  // Whether the Mimi encoder is in the repository folder; loads nothing.
  bool isVoiceCloningAvailable() const;
  // The cloning operations need no initialize().
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);  // mono, 24 kHz
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& outputFile);
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

  static const AppLogger& logger();  // category "PocketTtsManager"

 private:
  // The store, after the initialisation check.
  std::shared_ptr<PocketTtsModelStore> initializedStore() const;
  std::string resolveVoice(const std::optional<std::string>& voice) const;
  std::shared_ptr<coreml::MLModel> encoder();

  const PocketTtsLanguage language_;
  const std::shared_ptr<PocketTtsModelStore> modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
};

}  // namespace aurelo
