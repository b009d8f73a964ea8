// The synthesiser's entry points, which find their models through the bound
// model store: whole-utterance synthesis, streaming and sessions, and the
// logger every PocketTTS synthesis step writes to.

#include <string>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_model_store.h"
#include "aurelo/tts/pocket/pocket_tts_session.h"
#include "aurelo/tts/pocket/pocket_tts_streaming.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_result.h"

namespace aurelo {
namespace {

using S = PocketTtsSynthesizer;

// The models, names and constants of the gpu and ane placements, each
// accessor throwing modelNotFound for what is missing.
PocketTtsGenerationModels generationModels(const PocketTtsModelStore& store) {
  // The accessors run before any generation starts, so a model that is missing shows up here as an
  // error and not halfway through an utterance.
  PocketTtsGenerationModels models;
  models.constants = store.constants();
  models.condModel = store.condStep();
  models.stepModel = store.flowlmStep();
  models.flowModel = store.flowDecoder();
  models.mimiModel = store.mimiDecoder();
  models.condLayerKeys = store.condStepLayerKeys();
  models.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
  // The prefill path needs both the model and its layer keys; with either one missing, generation
  // falls back to the single-step conditioning model.
  models.useCondPrefill = store.hasCondPrefill() && models.condPrefillLayerKeys;
  // condPrefill() is asked for only when the flag is set, as it would otherwise throw for a model
  // that is optional. The fallback means condPrefillModel is filled in either way.
  models.condPrefillModel = models.useCondPrefill ? store.condPrefill() : models.condModel;
  models.flowlmLayerKeys = store.flowLMStepLayerKeys();
  models.mimiKeys = store.mimiDecoderKeys();
  models.languageRoot = store.repoDir();
  return models;
}

}  // namespace

const AppLogger& S::logger() {
  // Built on the first call and then shared; C++ makes this initialisation happen once even when
  // several threads arrive together.
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

S::SynthesisResult S::synthesize(std::string_view text, const std::string& voice, float temperature,
                                 std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                 PocketTtsLanguage language) {
  // Resolves the name to voice data and leaves the rest to the overload. That one asks for the
  // bound store again, so the binding has to last for the whole call.
  const auto voiceData = Context::requireModelStore()->voiceData(voice);
  return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

S::SynthesisResult S::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                 std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                 PocketTtsLanguage language) {
  logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
  // Whole-utterance synthesis is the streaming path with its frames collected, so both share one
  // generation route. deEss enters only at the collecting step; the streaming calls have no such
  // setting.
  auto stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
  return synthesisResultFromStream(stream, deEss);
}

PocketTtsFrameStream S::synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                            std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                            PocketTtsLanguage language) {
  // As in synthesize, only the voice lookup differs between the two overloads.
  const auto voiceData = Context::requireModelStore()->voiceData(voice);
  return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

PocketTtsFrameStream S::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                            float temperature, std::optional<std::uint64_t> seed,
                                            int maxTokensPerChunk, PocketTtsLanguage language) {
  const auto store = Context::requireModelStore();
  logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
  // Decided before generationModels, which gathers the separate models of the other two
  // placements; the state placement gets the store itself.
  if (store->placement() == PocketTtsModelPlacement::aneState) {
    auto session = makePocketTtsStateSession(voiceData, temperature, seed, language, maxTokensPerChunk, *store);
    // A session serving one text: it is enqueued first, then finish tells the session that no more
    // will come, so that the stream can end.
    session->enqueue(std::string(text));
    session->finish();
    // The session is a local that goes away on return, so its frames are released to the caller.
    return session->releaseFrames();
  }
  auto models = generationModels(*store);
  // The optional seed is turned into a definite one here, before the generator is built. The
  // models are moved in because nothing uses them afterwards.
  return makeFrameStream(PocketTtsStreamingGenerator(text, voiceData, temperature, pocketTtsSeed(seed),
                                                     maxTokensPerChunk, language, std::move(models)));
}

std::unique_ptr<PocketTtsSession> S::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                 std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
  const auto store = Context::requireModelStore();
  // The same choice as in synthesizeStreaming. This method takes no chunk size, so the state
  // session gets the default constant; the other kind of session is made without one.
  if (store->placement() == PocketTtsModelPlacement::aneState)
    return makePocketTtsStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk,
                                     *store);
  return makePocketTtsSession(voiceData, temperature, seed, language, generationModels(*store));
}

}  // namespace aurelo
