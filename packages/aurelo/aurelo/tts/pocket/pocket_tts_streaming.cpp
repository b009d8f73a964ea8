/*
 * Turns a text into a run of audio frames, chunk by chunk. The constructor checks the models and
 * prepares the state that must outlive a chunk (Mimi state, noise generator, BOS array), while
 * generate builds what belongs to one chunk: its cache, first sequence and limits. Within a chunk
 * the order is fixed: voice prefill, room check, text prefill, step loop, since each stage
 * continues at the cache position the one before it left. Inside the loop each latent is both
 * decoded to samples and fed back as the next step's input.
 */
#include "aurelo/tts/pocket/pocket_tts_streaming.h"

#include <random>
#include <utility>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"

namespace aurelo {

using S = PocketTtsSynthesizer;

// A given seed is used as it is, zero included, since the test is on the optional and not on its
// value.
std::uint64_t pocketTtsSeed(std::optional<std::uint64_t> seed) {
  if (seed) return *seed;
  std::random_device source;
  // One draw of the random source is an unsigned int, so two are joined, one in the upper 32 bits
  // and one in the lower.
  return (std::uint64_t(source()) << 32) | std::uint64_t(source());
}

void pocketTtsRequireGenerationModels(const PocketTtsGenerationModels& m) {
  if (!m.constants || !m.condModel || !m.stepModel || !m.flowModel || !m.mimiModel ||
      m.condLayerKeys.cacheKeys.empty() || m.flowlmLayerKeys.cacheKeys.empty())
    throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
}

const coreml::MLModel& pocketTtsPrefillModel(const PocketTtsGenerationModels& models) {
  return models.condPrefillModel ? *models.condPrefillModel : *models.condModel;
}

namespace {

// Takes and returns the models by value so that the check can run inside the initializer of the
// first member; the initializers after it dereference constants, which must not be null by then.
PocketTtsGenerationModels checked(PocketTtsGenerationModels models) {
  pocketTtsRequireGenerationModels(models);
  return models;
}

}  // namespace

// Members are initialized in the order the struct declares them, and several depend on it: chunks
// reads models and voiceData, and chunkCount reads chunks. The parameters of the same name have
// been moved from by then, hence this-> for the members. Reordering the fields in the header would
// break this.
PocketTtsStreamingGenerator::PocketTtsStreamingGenerator(std::string_view text, PocketTtsVoiceData voiceData,
                                                         float temperature, std::uint64_t seed,
                                                         int maxTokensPerChunk, PocketTtsLanguage language,
                                                         PocketTtsGenerationModels models)
    : models(checked(std::move(models))),
      voiceData(std::move(voiceData)),
      chunks(S::chunkTextWithMetadata(text, this->models.constants->tokenizer, maxTokensPerChunk, language,
                                      S::voiceRoom(S::voicePosition(this->voiceData), language))),
      mimiState(S::loadMimiInitialState(this->models.languageRoot, this->models.mimiKeys)),
      bosEmb(S::createBosEmbedding(this->models.constants->bosEmbedding)),
      rng(seed),
      chunkCount(int(chunks.size())),
      temperature(temperature),
      language(language) {}

// Changes mimiState and rng as it goes, so a second call on the same generator would carry on from
// where the first left them and not repeat its frames.
void PocketTtsStreamingGenerator::generate(std::stop_token stop, const PocketTtsFrameStream::Yield& yield) {
  const auto& constants = *models.constants;
  for (int c = 0; c < chunkCount && !stop.stop_requested(); ++c) {
    const auto& chunk = chunks[size_t(c)];
    const auto spoken = S::normalizeText(chunk.text, chunk.isMidSentence, language);
    const std::string name = "Stream chunk " + std::to_string(c + 1) + "/" + std::to_string(chunkCount);
    S::logger().info(name + ": '" + spoken.text + "'");
    // A chunk whose normalized text is empty has no ids; the text prefill then does nothing and
    // the step loop starts straight after the voice.
    const auto ids = spoken.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(spoken.text);
    // The voice phase, then the text.
    auto cache = S::prefillKVCache(voiceData, {}, constants.bosBeforeVoice, *models.condModel, models.condLayerKeys,
                                   pocketTtsPrefillModel(models), models.condPrefillLayerKeys, models.useCondPrefill);
    // Checked once the voice is in the cache, as the position it reached is part of the sum, and
    // before any model time is spent on the text.
    pocketTtsRequireRoom(S::logger(), name, int(ids.size()), S::cachePosition(cache));
    pocketTtsPrefillText(pocketTtsTextRows(ids, constants), int(ids.size()), cache, models);
    const int maxFrames = S::estimateMaxFrames(chunk.text);
    auto sequence = models.flowlmLayerKeys.vCacheKeys ? S::createSequenceFromLatent(constants.bosEmbedding)
                                                      : S::createNaNSequence();
    // Counted from the end-of-speech step itself: with a distance of 3 and the end seen at step 5,
    // steps 5, 6 and 7 are still decoded and step 8 is not.
    const int stopDistance = spoken.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    pocketTtsSpeakChunk(
        stop, cache, std::move(sequence), maxFrames, stopDistance, models, bosEmb, mimiState, rng, temperature,
        {.endOfSpeech =
             [&](int step) {
               S::logger().info("Stream chunk " + std::to_string(c + 1) + " EOS at step " + std::to_string(step));
             },
         .cacheFull = [&](int step) { pocketTtsWarnCacheFull(S::logger(), name, step); },
         .emit =
             [&](std::vector<float> samples, int step) {
               yield(S::AudioFrame{std::move(samples), step, c, chunkCount, std::nullopt});
             }});
  }
}

std::vector<float> pocketTtsTextRows(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants) {
  std::vector<float> flat;
  flat.reserve(ids.size() * size_t(PocketTtsConstants::embeddingDim));
  for (const auto& row : S::embedTokens(ids, constants)) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

void pocketTtsPrefillText(const std::vector<float>& flatRows, int rows, S::KVCacheState& cache,
                          const PocketTtsGenerationModels& models) {
  // No rows, as for an empty chunk, leaves the cache as the voice prefill made it.
  if (rows <= 0) return;
  // The batched path needs both the flag and the layer names, which are dereferenced in the call;
  // with either missing, the rows go one by one.
  if (models.useCondPrefill && models.condPrefillLayerKeys) {
    S::runCondPrefill(flatRows, rows, cache, pocketTtsPrefillModel(models), *models.condPrefillLayerKeys);
    return;
  }
  constexpr int kRow = PocketTtsConstants::embeddingDim;
  const int layers = int(models.condLayerKeys.cacheKeys.size());
  // Rows must go in order: the cache outputs of one call are the cache inputs of the next. The
  // inputs are built anew each time because the provider takes them over.
  for (int r = 0; r < rows; ++r) {
    S::Inputs inputs;
    // Row r starts at value r * 1024 of the flat array, so row 2 starts at 2048.
    inputs["conditioning"] =
        coreml::MLFeatureValue::featureValue(S::createConditioningToken(flatRows, size_t(r) * kRow, kRow));
    S::addCacheInputs(inputs, cache, layers);
    const auto output = models.condModel->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    S::extractCacheOutputs(*output, cache, models.condLayerKeys, "cond_step");
  }
}

void pocketTtsSpeakChunk(std::stop_token stop, S::KVCacheState& cache, coreml::MLMultiArray sequence, int maxFrames,
                         int stopDistance, const PocketTtsGenerationModels& models, const coreml::MLMultiArray& bosEmb,
                         S::MimiState& mimiState, SeededRNG& rng, float temperature,
                         const PocketTtsChunkListener& listener) {
  std::optional<int> eosStep;
  for (int step = 0;; ++step) {
    if (stop.stop_requested()) return;
    // Tested before the step runs, because a step takes a position of its own. A text ending at
    // position 510 lets steps 0 and 1 run; step 2 finds 512 and reports 2, which is also the
    // number of frames made.
    if (S::cachePosition(cache) >= PocketTtsConstants::kvCacheMaxLen) {
      // A step due to end the chunk anyway is not decoded: nothing is lost.
      if (!eosStep || step < *eosStep + stopDistance) listener.cacheFull(step);
      return;
    }
    const auto result = S::runFlowLMStep(sequence, bosEmb, cache, *models.stepModel, models.flowlmLayerKeys);
    // Only the first crossing counts; a later high logit must not push the end of the chunk
    // further out.
    if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
      eosStep = step;
      listener.endOfSpeech(step);
    }
    if (eosStep && step >= *eosStep + stopDistance) return;
    // Draws from the generator shared by all chunks, so adding, dropping or reordering a decode
    // changes the noise of every frame after it.
    const auto latent = S::flowDecode(*result.transformerOut, temperature, *models.flowModel, rng);
    listener.emit(S::runMimiDecoder(latent, mimiState, *models.mimiModel, models.mimiKeys), step);
    // The latent just spoken becomes the input of the next step.
    sequence = S::createSequenceFromLatent(latent);
    // A bound below one frame still ends the chunk after its first frame.
    if (step + 1 >= maxFrames) return;
  }
}

void pocketTtsWarnCacheFull(const AppLogger& logger, const std::string& chunk, int frames) {
  logger.warning(chunk + " reached the end of the KV cache (" + std::to_string(PocketTtsConstants::kvCacheMaxLen) +
                 " positions) after " + std::to_string(frames) + " frame(s); it ends there and the next chunk follows");
}

// With the voice ending at position 483, 28 text rows reach 511 and leave one step; 29 rows reach
// 512 and throw.
void pocketTtsRequireRoom(const AppLogger& logger, const std::string& chunk, int rows, int64_t position) {
  // The first step needs a position of its own after the text.
  if (position + rows < PocketTtsConstants::kvCacheMaxLen) return;
  const std::string text = chunk + " does not fit the KV cache: " + std::to_string(rows) +
                           " text token(s) after the voice at position " + std::to_string(position) + " of " +
                           std::to_string(PocketTtsConstants::kvCacheMaxLen) + " leave no room to speak it";
  logger.error(text);
  throw PocketTTSError::processingFailed(text);
}

PocketTtsFrameStream makeFrameStream(PocketTtsStreamingGenerator generator) {
  // Held by shared pointer, so the generator outlives this call and copies of the callable refer
  // to the same one.
  auto owned = std::make_shared<PocketTtsStreamingGenerator>(std::move(generator));
  return PocketTtsFrameStream(
      [owned](std::stop_token stop, const PocketTtsFrameStream::Yield& yield) { owned->generate(stop, yield); });
}

}  // namespace aurelo
