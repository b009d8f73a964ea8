// The recogniser front door's long-audio path: AsrManager as the
// ChunkRecogniser of ChunkProcessor, with a pool of extra workers that share
// its loaded models.

#include "aurelo/asr/parakeet/chunk_recogniser.h"

#include <algorithm>
#include <memory>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/parakeet/chunk_processor.h"

namespace aurelo {
namespace {

// Pool slot 0 is the recogniser itself; the others are recognisers of their
// own over the same models, so decodes on different slots run in parallel.
class AsrManagerChunkRecogniser final : public ChunkRecogniser {
 public:
  // The wrapped manager is held by reference and must outlive this object. Its decoder layer count
  // is read once here and sizes the state built for each decode.
  AsrManagerChunkRecogniser(AsrManager& manager,
                            std::vector<std::unique_ptr<AsrManager>> extraWorkers,
                            std::shared_ptr<const Vocabulary> vocabulary)
      : manager_(manager),
        extraWorkers_(std::move(extraWorkers)),
        vocabulary_(std::move(vocabulary)),
        decoderLayers_(manager.decoderLayerCount()) {}

  size_t poolSize() const override { return 1 + extraWorkers_.size(); }

  TokenList decodeChunk(size_t worker, const ChunkInference& in, std::stop_token stop) override {
    // Slot numbers are one ahead of the vector: slot 0 is the manager, slot 1 is extraWorkers_[0].
    // The at() call throws std::out_of_range for a slot at or beyond poolSize().
    AsrManager& decoder = worker == 0 ? manager_ : *extraWorkers_.at(worker - 1);
    // A new decoder state per call keeps chunks independent of each other, so they can be decoded
    // in any order and on different slots without sharing state.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers_);
    state.reset();
    const auto result = decoder.executeMLInferenceWithTimings(
        in.samples, static_cast<int>(in.originalLength), in.actualAudioFrames, state,
        in.contextFrameAdjustment, in.isLastChunk, in.globalFrameOffset, in.language,
        in.emitTokensAfterGlobalFrame, in.initialTimeIndexOverride, stop);
    // A hypothesis with misaligned arrays throws here, so the chunk fails instead of yielding
    // wrongly paired tokens.
    return chunkTokenEntries(result.hypothesis, result.encoderSequenceLength);
  }

  const Vocabulary& vocabulary() const override { return *vocabulary_; }
  std::string convertTokensToText(const std::vector<int>& ids) const override {
    return manager_.convertTokensToText(ids);
  }
  std::vector<TokenTiming> createTokenTimings(
      const std::vector<int>& ids, const std::vector<int>& timestamps,
      const std::vector<float>& confidences,
      const std::vector<int>& tokenDurations) const override {
    return manager_.createTokenTimings(ids, timestamps, confidences, tokenDurations);
  }
  float calculateConfidence(size_t tokenCount, bool isEmpty,
                            const std::vector<float>& confidences) const override {
    return manager_.calculateConfidence(static_cast<int>(tokenCount), isEmpty, confidences);
  }

 private:
  AsrManager& manager_;
  const std::vector<std::unique_ptr<AsrManager>> extraWorkers_;
  // Shared ownership keeps the vocabulary alive for as long as vocabulary() hands out references
  // to it.
  const std::shared_ptr<const Vocabulary> vocabulary_;
  const int decoderLayers_;
};

}  // namespace

TokenList chunkTokenEntries(const TdtHypothesis& hypothesis, int encoderSequenceLength) {
  // Tested before the alignment check, so a hypothesis without ids gives an empty list even if its
  // other arrays hold values.
  if (hypothesis.ySequence.empty() || encoderSequenceLength == 0) return {};
  const size_t count = hypothesis.ySequence.size();
  if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count)
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  // Durations are taken as a whole or not at all: with two ids and one duration, both entries get
  // 0, because a partial array cannot be paired reliably.
  const bool hasDurations = hypothesis.tokenDurations.size() == count;
  TokenList entries;
  for (size_t i = 0; i < count; ++i)
    entries.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i],
                       hypothesis.tokenConfidences[i],
                       hasDurations ? hypothesis.tokenDurations[i] : 0});
  return entries;
}

ASRResult AsrManager::transcribeChunked(const AudioSampleSource& source,
                                        std::chrono::steady_clock::time_point startTime,
                                        std::optional<Language> language, std::stop_token stop) {
  // One local value supplies the workers, the vocabulary and the version below, so the three agree
  // with one another for the whole run.
  const Installed models = installed();
  const ChunkProcessor processor{.sampleSource = source,
                                 .totalSamples = source.sampleCount(),
                                 .sampleRate = config_.sampleRate};
  std::vector<std::unique_ptr<AsrManager>> extraWorkers;
  // Zero or a negative setting counts as 1, which leaves this manager as the sole worker.
  const auto poolSize = std::max<std::int64_t>(config_.parallelChunkConcurrency, 1);
  if (poolSize > 1 && models.bundle) {
    // Counting starts at 1 because this manager fills slot 0; a concurrency of 4 creates three
    // extra managers. Without a bundle there is nothing to build them from, and the pool stays at
    // one.
    for (std::int64_t i = 1; i < poolSize; ++i)
      extraWorkers.push_back(std::make_unique<AsrManager>(config_, *models.bundle));
    processor.logger.debug("ChunkProcessor using worker pool of size " + std::to_string(poolSize));
  }
  AsrManagerChunkRecogniser recogniser(*this, std::move(extraWorkers), models.vocabulary);
  const ChunkingSettings settings{
      .melChunkContext = config_.melChunkContext,
      .dualDecodeArbitration = config_.dualDecodeArbitration,
      .modelVersion = models.bundle ? std::optional(models.bundle->version) : std::nullopt};
  // The handler captures this and is used within the process call below. Clamping keeps a reported
  // fraction inside 0 to 1 whatever the processor computes.
  auto progress = [this](double fraction) {
    progressEmitter_.report(std::clamp(fraction, 0.0, 1.0));
  };
  return processor.process(recogniser, settings, startTime, progress, language, stop);
}

}  // namespace aurelo
