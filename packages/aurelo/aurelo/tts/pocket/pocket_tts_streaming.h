#pragma once
// Whole-text streaming generation on the gpu and ane placements: the text is
// cut into chunks; each chunk prefills a fresh key/value cache with the voice
// and its own text, then repeats flow-LM step, flow decode and Mimi decode,
// one 1920-sample frame per step, until end of speech (plus the frames kept
// after it) or the chunk's frame bound. The Mimi state and the noise
// generator run on across chunks, so chunks join without a decoder reset.
//
// The cache's 512 positions hold the voice, the chunk's text and one
// position per step. A chunk that reaches the last position before its end
// keeps the frames made so far and ends there, with a warning naming it, and
// the next chunk follows: the frame bound allows for far more speech than a
// chunk's words usually take, so the cache bound is a last resort, not the
// rule. A chunk whose text leaves no position for a single step beside the
// voice would be lost without a sound, so it ends the stream with an error
// naming it instead (after the frames of the chunks before it).
//
// PocketTtsGenerationModels is what a generation reads from the model store:
// shared, read-only. A PocketTtsStreamingGenerator is owned by the one thread
// that runs it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_frame_stream.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"

namespace aurelo {

struct PocketTtsGenerationModels {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  std::shared_ptr<coreml::MLModel> condModel;
  std::shared_ptr<coreml::MLModel> condPrefillModel;  // the cond_step model when there is no usable prefill
  bool useCondPrefill = false;
  std::shared_ptr<coreml::MLModel> stepModel;
  std::shared_ptr<coreml::MLModel> flowModel;
  std::shared_ptr<coreml::MLModel> mimiModel;
  PocketTtsLayerKeys condLayerKeys;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
  PocketTtsLayerKeys flowlmLayerKeys;
  PocketTtsMimiKeys mimiKeys;
  std::filesystem::path languageRoot;
};

// Throws processingFailed("PocketTTS session misconfigured: IO models
// missing") unless `models` holds every model, the constants and the layer
// names that the gpu and ane placements read; the prefill model may be
// absent (the cond_step model stands in).
void pocketTtsRequireGenerationModels(const PocketTtsGenerationModels& models);

// The model that prefills a batch of rows: cond_prefill, or cond_step when
// there is none. `models` has passed pocketTtsRequireGenerationModels.
const coreml::MLModel& pocketTtsPrefillModel(const PocketTtsGenerationModels& models);

// The given seed, or 64 bits from the system random source.
std::uint64_t pocketTtsSeed(std::optional<std::uint64_t> seed);

struct PocketTtsStreamingGenerator {
  // Checks the models (pocketTtsRequireGenerationModels), chunks the text
  // and makes the initial Mimi state and BOS array; throws their errors
  // before anything runs.
  PocketTtsStreamingGenerator(std::string_view text, PocketTtsVoiceData voiceData, float temperature,
                              std::uint64_t seed, int maxTokensPerChunk, PocketTtsLanguage language,
                              PocketTtsGenerationModels models);

  // Speaks every chunk in order; returns early, without error, once `stop`
  // is requested (checked before every flow-LM step and between chunks).
  // Throws pocketTtsRequireRoom's error for a chunk without room.
  void generate(std::stop_token stop, const PocketTtsFrameStream::Yield& yield);

  PocketTtsGenerationModels models;
  PocketTtsVoiceData voiceData;
  std::vector<PocketTtsSynthesizer::TextChunk> chunks;
  PocketTtsSynthesizer::MimiState mimiState;
  coreml::MLMultiArray bosEmb;
  SeededRNG rng;
  int chunkCount = 0;
  float temperature = 0;
  PocketTtsLanguage language;
};

// The embedding rows of a chunk's token ids, one after another.
std::vector<float> pocketTtsTextRows(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants);

// Feeds `rows` text rows (1024 values each) after the voice already in
// `cache`: one batched cond_prefill, or one cond_step call per row. The
// caller has made sure they fit (pocketTtsRequireRoom).
void pocketTtsPrefillText(const std::vector<float>& flatRows, int rows, PocketTtsSynthesizer::KVCacheState& cache,
                          const PocketTtsGenerationModels& models);

// What the step loop of one chunk reports.
struct PocketTtsChunkListener {
  std::function<void(int step)> endOfSpeech;  // first step whose logit says so
  std::function<void(int step)> cacheFull;    // the chunk ends before `step` at the cache bound
  std::function<void(std::vector<float> samples, int step)> emit;
};

// The step loop of one prefilled chunk: flow-LM step, end-of-speech rule,
// flow decode, Mimi decode, emit; returns when the chunk is done, the cache
// is full or `stop` is requested (checked before every step).
void pocketTtsSpeakChunk(std::stop_token stop, PocketTtsSynthesizer::KVCacheState& cache,
                         coreml::MLMultiArray sequence, int maxFrames, int stopDistance,
                         const PocketTtsGenerationModels& models, const coreml::MLMultiArray& bosEmb,
                         PocketTtsSynthesizer::MimiState& mimiState, SeededRNG& rng, float temperature,
                         const PocketTtsChunkListener& listener);

// The warning of a chunk cut short by the cache; `chunk` names it.
void pocketTtsWarnCacheFull(const AppLogger& logger, const std::string& chunk, int frames);
// Throws processingFailed naming `chunk` (logged as an error to `logger`)
// when `rows` text rows after the voice at `position` leave no position of
// the cache for the chunk's first step.
void pocketTtsRequireRoom(const AppLogger& logger, const std::string& chunk, int rows, int64_t position);

// Starts the generator on the stream's producer thread; no frame exists yet
// when this returns.
PocketTtsFrameStream makeFrameStream(PocketTtsStreamingGenerator generator);

}  // namespace aurelo
