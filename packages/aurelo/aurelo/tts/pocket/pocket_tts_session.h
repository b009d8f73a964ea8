#pragma once
// PocketTtsSession: the incremental front of PocketTTS. The caller feeds text
// piece by piece; one generation thread speaks the pieces in order, each as
// one utterance cut into chunks, into a single stream of 80 ms frames. The
// voice is prefilled once, when the session is made, and every chunk starts
// from a copy of that cache; the Mimi state and the noise generator run on
// through the whole session, so pieces join without a decoder restart.
//
// The frames end normally after finish() once every piece is spoken, or after
// cancel(); a chunk's error ends them with that error. A chunk that reaches
// the end of the key/value cache ends there with a warning and the session
// speaks on; one whose text leaves no room beside the voice is such an error
// (it would be lost without a sound). When the frames end for any reason,
// including their reader stopping, the text input closes and later pieces
// are dropped.
// Dropping the session cancels it.
//
// enqueue(), finish() and cancel() may be called from any thread, cancel()
// by several at once and beside frames().stop(); frames() has one reader.
// The session must outlive those calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "aurelo/tts/pocket/pocket_tts_frame_stream.h"
#include "aurelo/tts/pocket/pocket_tts_model_store.h"
#include "aurelo/tts/pocket/pocket_tts_state_engine.h"
#include "aurelo/tts/pocket/pocket_tts_state_models.h"
#include "aurelo/tts/pocket/pocket_tts_streaming.h"

namespace aurelo {

class PocketTtsSession {
 public:
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  PocketTtsFrameStream& frames() { return *frames_; }
  // Hands the frame stream over; the session's generation keeps running for
  // it, and the session no longer cancels it when dropped.
  PocketTtsFrameStream releaseFrames();
  // A piece given after the input was closed is dropped.
  void enqueue(std::string piece);
  // The pieces already given are still spoken, then the frames end.
  void finish();
  // Stops after the step under way (its frame is still delivered), drops
  // the pieces not yet begun and returns once generation has ended: the
  // frames then end normally after those already made, and later pieces
  // are dropped.
  void cancel();

  static const AppLogger& logger();  // category "PocketTtsSession"

  // A started session: the IO-model variant (models and voiceKVSnapshot
  // set; made by makePocketTtsSession, which prefills the voice) or the
  // state-model variant (stateModels and stateVoiceData set; the engine and
  // the voice snapshot are made on its first chunk). The constructor throws
  // processingFailed when the setup lacks a piece its variant reads: "PocketTTS
  // session misconfigured: IO models missing"; for the state variant "PocketTTS
  // state session missing multifunction models" (a function is null), "...
  // missing voice data", "... missing Mimi decoder or constants", or the
  // cloned-voice texts (no bos_before_voice row, a prompt shorter than its
  // length).
  struct Setup {
    PocketTtsGenerationModels models;
    PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
    PocketTtsSynthesizer::MimiState mimiState;
    std::optional<coreml::MLMultiArray> bosEmb;  // always set
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
    std::uint64_t seed = 0;
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsVoiceData> stateVoiceData;
  };
  explicit PocketTtsSession(Setup setup);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<PocketTtsFrameStream> frames_;
};

// Checks the models (pocketTtsRequireGenerationModels), prefills the voice
// once (its snapshot, nothing for an empty prompt, or the BOS-before-voice row
// and the prompt rows of a cloned voice) and starts a session on it; chunks
// are at most 50 tokens.
std::unique_ptr<PocketTtsSession> makePocketTtsSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                       std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                       PocketTtsGenerationModels models);

// The state-model session of the ane-state placement.
std::unique_ptr<PocketTtsSession> makePocketTtsStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                            std::optional<std::uint64_t> seed,
                                                            PocketTtsLanguage language, int maxTokensPerChunk,
                                                            const PocketTtsModelStore& store);

}  // namespace aurelo
