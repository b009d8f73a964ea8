/*
 * Puts the model store, the synthesizer and the voice cloner behind one object. A synthesis call
 * first gets the store through initializedStore(), which throws unless initialize() has completed,
 * then binds it to a context for the length of the call and hands over to PocketTtsSynthesizer.
 * Cloning goes through encoder() instead and ignores the initialised flag. The mutex guards only
 * that flag and the default voice; the language and the store pointer are const and are read
 * without it.
 */
#include "aurelo/tts/pocket/pocket_tts_manager.h"

#include <utility>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"
#include "aurelo/tts/pocket/pocket_tts_voice_cloner.h"
#include "foundation/file_io.h"

namespace aurelo {

using S = PocketTtsSynthesizer;

// A function-local static is built on first use, and C++ guarantees that this happens once even
// with several threads calling.
const AppLogger& PocketTtsManager::logger() {
  static const AppLogger instance("PocketTtsManager");
  return instance;
}

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement)
    : language_(language),
      modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

// Loading runs before the lock is taken, so isAvailable() and other calls are not blocked by a
// long load. If it throws, the flag is left as it was and no notice is logged.
void PocketTtsManager::initialize() {
  modelStore_->loadIfNeeded();
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger().notice("PocketTtsManager initialized");
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

// Only the flag is cleared; modelStore_ stays in place for calls already holding it and for a
// later initialize().
void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

// Returns its own shared_ptr, so the caller's use of the store does not depend on the lock or on a
// later cleanup().
std::shared_ptr<PocketTtsModelStore> PocketTtsManager::initializedStore() const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
  return modelStore_;
}

// Returns a copy made under the lock, since setDefaultVoice() may replace the string right
// afterwards. An empty but present voice is passed on as given and does not select the default.
std::string PocketTtsManager::resolveVoice(const std::optional<std::string>& voice) const {
  std::lock_guard lock(mutex_);
  return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
  return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
  // The binding is a named local so that it lasts until the function returns; an unnamed temporary
  // would end before the synthesis on the next line.
  const S::Context::Binding binding(initializedStore());
  return S::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_).audio;
}

S::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text, std::optional<std::string> voice,
                                                        float temperature, bool deEss, int maxTokensPerChunk) {
  // Comes before resolveVoice(), so an uninitialised manager reports that first, whatever the
  // voice.
  const S::Context::Binding binding(initializedStore());
  return S::synthesize(text, resolveVoice(voice), temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, std::optional<std::string> voice,
                                                           float temperature, int maxTokensPerChunk) {
  // This binding ends when the stream is returned, while the stream itself may be read long after.
  const S::Context::Binding binding(initializedStore());
  return S::synthesizeStreaming(text, resolveVoice(voice), temperature, std::nullopt, maxTokensPerChunk, language_);
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, int maxTokensPerChunk) {
  const S::Context::Binding binding(initializedStore());
  return S::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
}

// Turns the voice name into voice data and then uses the overload below, which checks the flag
// again; a cleanup() between the two steps makes the second one throw.
std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
  const auto store = initializedStore();
  return makeSession(store->voiceData(resolveVoice(voice)), temperature, seed);
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, std::optional<std::uint64_t> seed) {
  const S::Context::Binding binding(initializedStore());
  return S::makeSession(voiceData, temperature, seed, language_);
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                                        std::optional<std::string> voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
  const auto audio = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
  // Views the bytes as characters without copying them; audio must outlive the write, which it
  // does as a local of this function.
  foundation::writeFileAtomically(outputFile, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  // Logs the file name alone, leaving the folder out of the log.
  logger().notice("Saved synthesized audio to: " + outputFile.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// The load has to come first, as mimiEncoder() is asked for its result directly afterwards.
std::shared_ptr<coreml::MLModel> PocketTtsManager::encoder() {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->mimiEncoder();
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
  // The encoder is fetched before the recording is read, so a failure to load it surfaces first.
  // Holding the shared_ptr in a local keeps the model alive while it is passed by reference.
  const auto model = encoder();
  return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), *model);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
  const auto model = encoder();
  return PocketTtsVoiceCloner::cloneVoice(samples, *model);
}

// Saves only after cloning has succeeded. If saving throws, the exception passes through and the
// cloned voice is not returned.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& outputFile) {
  auto voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, outputFile);
  return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

// Like saveClonedVoice(), this uses neither the store nor the flag, so saved voices can be read
// without the encoder.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) const {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace aurelo
