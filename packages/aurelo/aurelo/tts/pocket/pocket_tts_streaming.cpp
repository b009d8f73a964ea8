#include "aurelo/tts/pocket/pocket_tts_streaming.h"

#include <random>
#include <utility>

#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"

namespace aurelo {

using S = PocketTtsSynthesizer;

std::uint64_t pocketTtsSeed(std::optional<std::uint64_t> seed) {
  if (seed) return *seed;
  std::random_device source;
  return (std::uint64_t(source()) << 32) | std::uint64_t(source());
}

PocketTtsStreamingGenerator::PocketTtsStreamingGenerator(std::string_view text, PocketTtsVoiceData voiceData,
                                                         float temperature, std::uint64_t seed,
                                                         int maxTokensPerChunk, PocketTtsLanguage language,
                                                         PocketTtsGenerationModels models)
    : models(std::move(models)),
      voiceData(std::move(voiceData)),
      chunks(S::chunkTextWithMetadata(text, this->models.constants->tokenizer, maxTokensPerChunk, language)),
      mimiState(S::loadMimiInitialState(this->models.languageRoot, this->models.mimiKeys)),
      bosEmb(S::createBosEmbedding(this->models.constants->bosEmbedding)),
      rng(seed),
      chunkCount(int(chunks.size())),
      temperature(temperature),
      language(language) {}

void PocketTtsStreamingGenerator::generate(std::stop_token stop, const PocketTtsFrameStream::Yield& yield) {
  const auto& constants = *models.constants;
  for (int c = 0; c < chunkCount && !stop.stop_requested(); ++c) {
    const auto& chunk = chunks[size_t(c)];
    const auto spoken = S::normalizeText(chunk.text, chunk.isMidSentence, language);
    S::logger().info("Stream chunk " + std::to_string(c + 1) + "/" + std::to_string(chunkCount) + ": '" +
                     spoken.text + "'");
    const auto ids = spoken.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(spoken.text);
    const auto embeddings = S::embedTokens(ids, constants);
    auto cache = S::prefillKVCache(voiceData, embeddings, constants.bosBeforeVoice, *models.condModel,
                                   models.condLayerKeys, *models.condPrefillModel, models.condPrefillLayerKeys,
                                   models.useCondPrefill);
    const int maxFrames = S::estimateMaxFrames(chunk.text);
    auto sequence = models.flowlmLayerKeys.vCacheKeys ? S::createSequenceFromLatent(constants.bosEmbedding)
                                                      : S::createNaNSequence();
    const int stopDistance = spoken.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    pocketTtsSpeakChunk(
        stop, cache, std::move(sequence), maxFrames, stopDistance, models, bosEmb, mimiState, rng, temperature,
        [&](int step) {
          S::logger().info("Stream chunk " + std::to_string(c + 1) + " EOS at step " + std::to_string(step));
        },
        [&](std::vector<float> samples, int step) {
          yield(S::AudioFrame{std::move(samples), step, c, chunkCount, std::nullopt});
        });
  }
}

void pocketTtsSpeakChunk(std::stop_token stop, S::KVCacheState& cache, coreml::MLMultiArray sequence, int maxFrames,
                         int stopDistance, const PocketTtsGenerationModels& models, const coreml::MLMultiArray& bosEmb,
                         S::MimiState& mimiState, SeededRNG& rng, float temperature,
                         const std::function<void(int step)>& onEndOfSpeech,
                         const std::function<void(std::vector<float> samples, int step)>& emit) {
  std::optional<int> eosStep;
  for (int step = 0;; ++step) {
    if (stop.stop_requested()) return;
    const auto result = S::runFlowLMStep(sequence, bosEmb, cache, *models.stepModel, models.flowlmLayerKeys);
    if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
      eosStep = step;
      onEndOfSpeech(step);
    }
    if (eosStep && step >= *eosStep + stopDistance) return;
    const auto latent = S::flowDecode(*result.transformerOut, temperature, *models.flowModel, rng);
    emit(S::runMimiDecoder(latent, mimiState, *models.mimiModel, models.mimiKeys), step);
    sequence = S::createSequenceFromLatent(latent);
    // A bound below one frame still ends the chunk after its first frame.
    if (step + 1 >= maxFrames) return;
  }
}

PocketTtsFrameStream makeFrameStream(PocketTtsStreamingGenerator generator) {
  auto owned = std::make_shared<PocketTtsStreamingGenerator>(std::move(generator));
  return PocketTtsFrameStream(
      [owned](std::stop_token stop, const PocketTtsFrameStream::Yield& yield) { owned->generate(stop, yield); });
}

}  // namespace aurelo
