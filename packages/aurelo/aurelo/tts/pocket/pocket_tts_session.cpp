/*
 * Speaks queued text on a generation thread and yields the audio frame by frame. Each piece is
 * trimmed, cut into chunks that fit beside the voice, tokenized, prefilled after the voice and
 * then generated one latent at a time, with Mimi decoding each latent into samples. Two variants
 * share that path: one works on a key/value cache cloned per chunk, the other on a state engine
 * reset per chunk, and the presence of `stateModels` in the setup picks between them. The setup is
 * checked before the thread starts. From then on, callers reach the generation only through the
 * text channel and the frame stream's stop.
 */
#include "aurelo/tts/pocket/pocket_tts_session.h"

#include <utility>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "dispatch/channel.h"
#include "foundation/text_trimming.h"

namespace aurelo {

using S = PocketTtsSynthesizer;

namespace {

// Floats in one prompt row, the factor between a voice's `promptLength` and the size of its
// `audioPrompt`.
constexpr int kRow = PocketTtsConstants::embeddingDim;

// The voice of a state session, once its prefill can be made: a cloned
// voice needs the row spoken before it and as many prompt values as it
// claims (fewer would be read past their end).
void requireStateVoice(const PocketTtsSession::Setup& setup) {
  if (!setup.stateVoiceData) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
  const auto& voice = *setup.stateVoiceData;
  // A ready snapshot or an empty voice uses neither the extra row nor the prompt, so there is
  // nothing more to check.
  if (voice.cacheSnapshot || voice.promptLength <= 0) return;
  if (!setup.models.constants->bosBeforeVoice)
    throw PocketTTSError::processingFailed(
        "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
        "(Aurelo #592 fix).");
  // Widened before multiplying so that a large claimed length cannot overflow int. With rows of
  // 1024 floats, a length of 3 expects 3072, so a prompt of 2048 is refused; a longer prompt
  // passes and its surplus is ignored.
  const size_t promptFloats = size_t(voice.promptLength) * kRow;
  if (voice.audioPrompt.size() < promptFloats)
    throw PocketTTSError::processingFailed("voice prompt has " + std::to_string(voice.audioPrompt.size()) +
                                           " floats, expected " + std::to_string(promptFloats));
}

// The setup, once it holds every piece its variant reads: the first chunk
// would otherwise reach a missing model only when it runs it.
PocketTtsSession::Setup complete(PocketTtsSession::Setup setup) {
  const auto& m = setup.models;
  const bool shared = m.constants && m.mimiModel && setup.bosEmb;
  if (setup.stateModels) {
    if (!setup.stateModels->prefill || !setup.stateModels->generate)
      throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    // Must come before `requireStateVoice`, which dereferences the constants.
    if (!shared) throw PocketTTSError::processingFailed("PocketTTS state session missing Mimi decoder or constants");
    requireStateVoice(setup);
    return setup;
  }
  if (!shared) throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
  // Checks the models and layer names first, since the layer count below is taken from those
  // names.
  pocketTtsRequireGenerationModels(m);
  // The voice cache must hold one cache and one position for each conditioning layer.
  const size_t layers = m.condLayerKeys.cacheKeys.size();
  if (setup.voiceKVSnapshot.caches.size() != layers || setup.voiceKVSnapshot.positions.size() != layers)
    throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
  return setup;
}

// The index restarts at 0 with each piece, so this name alone does not tell which utterance a log
// line or error belongs to.
std::string chunkName(int chunkIndex) { return "Session chunk " + std::to_string(chunkIndex); }

}  // namespace

// Owned jointly by the session and the stream's producer, so a released stream can go on after the
// session is gone. The session's own methods touch only `text` here; everything else is used by
// the generation thread alone and therefore has no lock.
struct PocketTtsSession::Shared {
  explicit Shared(Setup s) : setup(std::move(s)), rng(setup.seed) {}

  void run(std::stop_token stop, const PocketTtsFrameStream::Yield& yield) {
    // Closes the input on every way out of `run`, an exception included, so that pieces sent later
    // are dropped and do not pile up with no one to read them.
    struct CloseInput {
      dispatch::Channel<std::string>& text;
      ~CloseInput() { text.close(); }
    } closeInput{text};
    int utterance = 0;
    while (auto piece = text.receive(stop)) {
      if (stop.stop_requested()) return;
      const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(*piece);
      // Skipped before the counter moves, so blank pieces leave no gap in the utterance numbers.
      if (trimmed.empty()) continue;
      // The room left by the voice limits the cut as well as the token maximum. In the state
      // variant, asking for the voice position makes the engine and the snapshot, so the first
      // piece that is not blank bears that cost.
      const auto chunks = S::chunkTextWithMetadata(trimmed, setup.models.constants->tokenizer,
                                                   setup.maxTokensPerChunk, setup.language,
                                                   S::voiceRoom(voicePosition(), setup.language));
      logger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
      for (size_t i = 0; i < chunks.size() && !stop.stop_requested(); ++i)
        speak(stop, chunks[i], int(i), int(chunks.size()), utterance, yield);
      ++utterance;
    }
  }

  void speak(std::stop_token stop, const S::TextChunk& chunk, int chunkIndex, int chunkCount, int utterance,
             const PocketTtsFrameStream::Yield& yield) {
    if (setup.stateModels) {
      speakWithState(stop, chunk, chunkIndex, chunkCount, utterance, yield);
      return;
    }
    const auto& models = setup.models;
    const auto& constants = *models.constants;
    const auto spoken = S::normalizeText(chunk.text, chunk.isMidSentence, setup.language);
    logger().info("Session chunk " + std::to_string(chunkIndex) + ": '" + spoken.text + "'");
    const auto ids = spoken.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(spoken.text);
    // Prefill and generation advance the cache, so they work on a clone and the voice snapshot
    // stays at the end of the voice for the next chunk.
    auto cache = S::cloneKVCacheState(setup.voiceKVSnapshot);
    // Checked before the prefill, while the position is still that of the voice; a text that
    // leaves no room throws here and ends the whole stream.
    pocketTtsRequireRoom(logger(), chunkName(chunkIndex), int(ids.size()), S::cachePosition(cache));
    pocketTtsPrefillText(pocketTtsTextRows(ids, constants), int(ids.size()), cache, models);
    auto sequence = models.flowlmLayerKeys.vCacheKeys ? S::createSequenceFromLatent(constants.bosEmbedding)
                                                      : S::createNaNSequence();
    pocketTtsSpeakChunk(
        stop, cache, std::move(sequence), S::estimateMaxFrames(chunk.text),
        spoken.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection, models, *setup.bosEmb,
        setup.mimiState, rng, setup.temperature,
        {.endOfSpeech =
             [&](int step) { logger().info(chunkName(chunkIndex) + " EOS at step " + std::to_string(step)); },
         .cacheFull = [&](int step) { pocketTtsWarnCacheFull(logger(), chunkName(chunkIndex), step); },
         .emit =
             [&](std::vector<float> samples, int step) {
               yield(S::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utterance});
             }});
  }

  // Where the voice leaves the cache before a chunk's text.
  int64_t voicePosition() {
    if (setup.stateModels) return int64_t(voiceSnapshot(engine()).position);
    return S::cachePosition(setup.voiceKVSnapshot);
  }

  // The engine and the voice snapshot are made on first use, from what
  // complete() found in the setup.
  PocketTtsStateEngine& engine() {
    // Made without a lock because only the generation thread gets here.
    if (!stateEngine)
      stateEngine = std::make_unique<PocketTtsStateEngine>(*setup.stateModels, transformerLayers(setup.language));
    return *stateEngine;
  }

  // Makes the snapshot once and keeps it. A ready cache snapshot wins over a prompt, and a voice
  // with neither gets the engine's zeroed state. The returned reference stays valid because the
  // optional is never reassigned once filled.
  const PocketTtsStateEngine::Fp16Snapshot& voiceSnapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshot) return *stateVoiceSnapshot;
    const auto& voice = *setup.stateVoiceData;
    if (voice.cacheSnapshot) {
      stateVoiceSnapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(setup.language));
    } else if (voice.promptLength <= 0) {
      engine.resetToZero();
      stateVoiceSnapshot = engine.captureSnapshot();
    } else {
      const auto& bos = *setup.models.constants->bosBeforeVoice;
      const size_t promptFloats = size_t(voice.promptLength) * kRow;
      std::vector<float> flat(bos.begin(), bos.end());
      // Takes just the claimed rows; `requireStateVoice` has already made sure that they exist.
      flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + long(promptFloats));
      engine.resetToZero();
      // One row more than the prompt, for the row spoken before it: a prompt of 2 rows leaves the
      // snapshot at position 3.
      engine.prefill(flat, int(voice.promptLength) + 1);
      stateVoiceSnapshot = engine.captureSnapshot();
    }
    logger().info("Session state voice snapshot ready at position " +
                  std::to_string(int64_t(stateVoiceSnapshot->position)));
    return *stateVoiceSnapshot;
  }

  void speakWithState(std::stop_token stop, const S::TextChunk& chunk, int chunkIndex, int chunkCount, int utterance,
                      const PocketTtsFrameStream::Yield& yield) {
    auto& stateEngine = engine();
    const auto& snapshot = voiceSnapshot(stateEngine);
    const auto& constants = *setup.models.constants;
    const auto spoken = S::normalizeText(chunk.text, chunk.isMidSentence, setup.language);
    logger().info("Session chunk " + std::to_string(chunkIndex) + " (state): '" + spoken.text + "'");
    const auto ids = spoken.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(spoken.text);
    // Drops the previous chunk's text and audio. It must precede the room check, which reads the
    // engine's position as the end of the voice.
    stateEngine.reset(snapshot);
    pocketTtsRequireRoom(logger(), chunkName(chunkIndex), int(ids.size()), int64_t(stateEngine.position()));
    stateEngine.prefill(pocketTtsTextRows(ids, constants), int(ids.size()));
    logger().info("State KV prefilled to position " + std::to_string(int64_t(stateEngine.position())));
    const int maxFrames = S::estimateMaxFrames(chunk.text);
    const int stopDistance = spoken.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::vector<float> sequence = constants.bosEmbedding;
    std::optional<int> eosStep;
    // The loop ends on a stop request, a full cache, the distance after end of speech, or the
    // frame bound.
    for (int step = 0;; ++step) {
      if (stop.stop_requested()) return;
      if (int64_t(stateEngine.position()) >= PocketTtsConstants::kvCacheMaxLen) {
        // No warning if the chunk was due to end at this step anyway, since no audio is lost then.
        if (!eosStep || step < *eosStep + stopDistance) pocketTtsWarnCacheFull(logger(), chunkName(chunkIndex), step);
        return;
      }
      const auto frame = stateEngine.generateFrame(sequence, S::flowNoise(rng, setup.temperature));
      // Only the first detection counts; later ones must not push the end further away.
      if (frame.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
        eosStep = step;
        logger().info(chunkName(chunkIndex) + " (state) EOS at step " + std::to_string(step));
      }
      // With end of speech at step 10 and a distance of 3, steps 10 to 12 are still delivered and
      // step 13 is discarded. Returning before the decoder keeps the discarded latent out of the
      // Mimi state that the next chunk continues from.
      if (eosStep && step >= *eosStep + stopDistance) return;
      auto samples = S::runMimiDecoder(frame.latent, setup.mimiState, *setup.models.mimiModel, setup.models.mimiKeys);
      yield(S::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utterance});
      // Tested after the yield, so a bound of 12 delivers steps 0 to 11 without generating a
      // thirteenth frame.
      if (step + 1 >= maxFrames) return;
      // Each latent is the input of the next step; the BOS embedding only starts the chunk.
      sequence = frame.latent;
    }
  }

  // Must stay declared before `rng`, whose initializer reads the seed from it.
  Setup setup;
  SeededRNG rng;
  std::unique_ptr<PocketTtsStateEngine> stateEngine;
  std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot;
  dispatch::Channel<std::string> text;
};

const AppLogger& PocketTtsSession::logger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

// `complete` throws before `Shared` or the stream exists, so a refused setup never starts a
// thread. The producer captures the shared state and not `this`, which lets it outlive the
// session.
PocketTtsSession::PocketTtsSession(Setup setup)
    : shared_(std::make_shared<Shared>(complete(std::move(setup)))) {
  frames_ = std::make_unique<PocketTtsFrameStream>(
      [shared = shared_](std::stop_token stop, const PocketTtsFrameStream::Yield& yield) { shared->run(stop, yield); });
}

// After `releaseFrames` this only closes the input: the released stream still speaks the pieces
// already given and then ends.
PocketTtsSession::~PocketTtsSession() { cancel(); }

PocketTtsFrameStream PocketTtsSession::releaseFrames() {
  PocketTtsFrameStream released = std::move(*frames_);  // leaves an ended stream behind
  return released;
}

void PocketTtsSession::enqueue(std::string piece) { shared_->text.send(std::move(piece)); }

void PocketTtsSession::finish() { shared_->text.close(); }

void PocketTtsSession::cancel() {
  // Stop before closing the input: a closed input still hands out the pieces
  // already given, and the generation must not begin one of them.
  frames_->stopProducer();
  // Once the stream has been released, this close is the only effect `cancel` has on the running
  // generation.
  shared_->text.close();
}

std::unique_ptr<PocketTtsSession> makePocketTtsSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                       std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                       PocketTtsGenerationModels models) {
  // Comes first because the lines below dereference the constants and the conditioning model.
  pocketTtsRequireGenerationModels(models);
  PocketTtsSession::Setup setup;
  setup.mimiState = S::loadMimiInitialState(models.languageRoot, models.mimiKeys);
  setup.bosEmb = S::createBosEmbedding(models.constants->bosEmbedding);
  setup.seed = pocketTtsSeed(seed);
  // The voice phase of a prefill: snapshot, nothing, or BOS row and prompt.
  setup.voiceKVSnapshot =
      S::prefillKVCache(voiceData, {}, models.constants->bosBeforeVoice, *models.condModel, models.condLayerKeys,
                        pocketTtsPrefillModel(models), models.condPrefillLayerKeys, models.useCondPrefill);
  S::logger().info("Session voice prefill at position " + std::to_string(S::cachePosition(setup.voiceKVSnapshot)));
  setup.temperature = temperature;
  setup.language = language;
  // Moved last, since the steps above still read from `models`.
  setup.models = std::move(models);
  return std::make_unique<PocketTtsSession>(std::move(setup));
}

std::unique_ptr<PocketTtsSession> makePocketTtsStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                            std::optional<std::uint64_t> seed,
                                                            PocketTtsLanguage language, int maxTokensPerChunk,
                                                            const PocketTtsModelStore& store) {
  PocketTtsSession::Setup setup;
  setup.models.constants = store.constants();
  // Setting this selects the state variant, which is why the conditioning, step and flow models
  // and `voiceKVSnapshot` can stay empty.
  setup.stateModels = store.stateModels();
  setup.models.mimiModel = store.mimiDecoder();
  setup.models.mimiKeys = store.mimiDecoderKeys();
  setup.models.languageRoot = store.repoDir();
  setup.mimiState = S::loadMimiInitialState(setup.models.languageRoot, setup.models.mimiKeys);
  setup.bosEmb = S::createBosEmbedding(setup.models.constants->bosEmbedding);
  setup.seed = pocketTtsSeed(seed);
  setup.temperature = temperature;
  setup.language = language;
  setup.maxTokensPerChunk = maxTokensPerChunk;
  // The setup keeps its own voice data because the snapshot is made later, on the generation
  // thread, when the caller's reference may be gone.
  setup.stateVoiceData = voiceData;
  return std::make_unique<PocketTtsSession>(std::move(setup));
}

}  // namespace aurelo
