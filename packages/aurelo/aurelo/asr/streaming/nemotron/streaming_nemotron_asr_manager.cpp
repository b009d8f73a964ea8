/*
 * Loads the Nemotron models and drives a streaming session: audio is buffered, decoded in whole
 * chunks, and turned into text from the token ids gathered so far. opMutex_ serialises loading,
 * decoding, finishing and resetting, and is held throughout each of them. stateMutex_ is held
 * briefly for what getters and callers may touch meanwhile: the audio buffer, tokens, timings,
 * tokenizer, callback and config. Where both are needed, opMutex_ is taken first; the reverse
 * order could deadlock.
 */
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_names.h"
#include "aurelo/shared/ml_model_configuration_utils.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLMultiArrayDataType;
using Names = ModelNames::NemotronStreaming;

constexpr const char* kZeroEncoderMessage =
    "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not instantiate "
    "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure in issue #739; "
    "re-download or update the encoder model.";

coreml::MLModelConfiguration defaultConfiguration() {
  return coreml::MLModelConfiguration{.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine,
                                      .allowLowPrecisionAccumulationOnGPU = true};
}

}  // namespace

// The requested size only picks the repository to download from; the chunk length used for
// decoding comes from config_.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(defaultConfiguration())) {}

std::string StreamingNemotronAsrManager::displayName() const {
  // Only stateMutex_ is taken, so the name can be read while a load or a decode holds opMutex_.
  std::lock_guard state(stateMutex_);
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard state(stateMutex_);
  return config_;
}

coreml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  // Unlike the getters on stateMutex_, this one waits until a running load or decode has ended.
  std::lock_guard op(opMutex_);
  return mlConfiguration_;
}

void StreamingNemotronAsrManager::setMlConfiguration(coreml::MLModelConfiguration configuration) {
  std::lock_guard op(opMutex_);
  // Takes effect at the next load; models already loaded are not touched.
  mlConfiguration_ = configuration;
}

// The flag mirrors whether decoderJoint_ is set, so that callers can ask without waiting for
// opMutex_, which guards the model itself.
bool StreamingNemotronAsrManager::usesFusedDecoderJoint() const {
  std::lock_guard state(stateMutex_);
  return fusedDecoderJoint_;
}

// ---- loading ----------------------------------------------------------------

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<coreml::MLModelConfiguration>& configuration,
                                             const ProgressHandler& progressHandler) {
  std::lock_guard op(opMutex_);
  // A configuration passed here replaces the stored one and stays in force for later loads.
  if (configuration) mlConfiguration_ = *configuration;
  const Repo repo = requestedChunkSize_.value_or(NemotronChunkSize::ms2240).repo();
  const fs::path directory = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const fs::path folder = directory / repo.folderName();
  // The same object supplies the repair's fault rule and wraps the parses in loadFolder, so it is
  // made before both.
  ModelOwnFiles ownFiles;
  const ModelFolderRepair repair(folder, [] { return !ModelHub::offlineMode(); }, logger_, nullptr,
                                 ownFiles.faultRule());
  repair.run([&] {
    // What loadFolder reads: the models and tokenizer it needs, and the
    // metadata and fused model it reads when they are there.
    NameSet names{std::string(Names::encoderInt8File), std::string(Names::decoderFile), std::string(Names::jointFile),
                  std::string(Names::tokenizer)};
    const NameSet readable{std::string(Names::metadata), std::string(Names::decoderJointFile)};
    const NameSet optional = ModelFolderCompleteness::begun(folder, readable);
    // Optional files that begun() returns join the required names, so the completeness check
    // covers them as well.
    names.insert(optional.begin(), optional.end());
    if (ModelHub::ensureComplete(repo.folderName(), folder, names, [&] {
          logger_.info("Downloading Nemotron models to " + directory.string() + "...");
          ModelHub::downloadWithOptional(repo, directory, readable, progressHandler);
        }))
      logger_.info("Using cached Nemotron models at " + folder.string());
    // Loading happens inside the callback, so its exceptions pass through the repair before they
    // can reach the caller.
    loadFolder(folder, ownFiles);
    return true;
  });
}

// Loads a folder the caller supplies: no download and no repair, so a failure goes straight to the
// caller.
void StreamingNemotronAsrManager::loadModels(const fs::path& from) {
  std::lock_guard op(opMutex_);
  ModelOwnFiles ownFiles;
  loadFolder(from, ownFiles);
}

// The caller must hold opMutex_. The config comes first because the mel extractor and the state
// arrays take their sizes from it; the probe comes last because it needs the models and those
// arrays.
void StreamingNemotronAsrManager::loadFolder(const fs::path& folder, ModelOwnFiles& ownFiles) {
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  const fs::path metadata = folder / Names::metadata;
  if (fs::exists(metadata)) {
    // Parsing into a local keeps file access outside stateMutex_ and leaves config_ as it was when
    // the file is refused.
    NemotronStreamingConfig loaded =
        ownFiles.parse(metadata, [&] { return NemotronStreamingConfig::fromFile(metadata); });
    {
      std::lock_guard state(stateMutex_);
      config_ = std::move(loaded);
    }
    // config_ can be read here without stateMutex_, since it is replaced under opMutex_, which
    // this thread holds. The state lock around the write is for getters that take only that one.
    logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                 std::to_string(config_.chunkMelFrames) + " mel frames");
  }
  melExtractor_.emplace(config_.melFeatures);
  encoder_ = MLModel::load(folder / Names::encoderInt8File, mlConfiguration_);
  decoder_ = MLModel::load(folder / Names::decoderFile, mlConfiguration_);
  joint_ = MLModel::load(folder / Names::jointFile, mlConfiguration_);
  // Cleared first, so that a folder without the fused model does not go on using one from an
  // earlier load.
  decoderJoint_.reset();
  if (fs::exists(folder / Names::decoderJointFile)) {
    decoderJoint_ = MLModel::load(folder / Names::decoderJointFile, mlConfiguration_);
    logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
  }
  const fs::path tokenizerFile = folder / Names::tokenizer;
  auto tokenizer = ownFiles.parse(tokenizerFile, [&] { return std::make_shared<const Tokenizer>(tokenizerFile); });
  {
    // The tokenizer and the flag are published together, after the models and the tokenizer have
    // loaded.
    std::lock_guard state(stateMutex_);
    tokenizer_ = std::move(tokenizer);
    fusedDecoderJoint_ = decoderJoint_ != nullptr;
  }
  // The probe gets fresh states of the new shapes, and the second reset makes decoding start from
  // the initial ones whatever the probe left behind.
  resetStates();
  if (!probeLocked()) throw ASRError::encoderInstantiationFailed(kZeroEncoderMessage);
  resetStates();
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Puts the recogniser's memory between chunks back to the start of a stream: encoder caches, mel
// cache, decoder states and last token. Buffered audio and gathered tokens are left alone;
// resetLocked() clears those.
void StreamingNemotronAsrManager::resetStates() {
  auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
  cacheChannel_ = std::move(caches.channel);
  cacheTime_ = std::move(caches.time);
  cacheLen_ = std::move(caches.len);
  // The encoder counts one frame of context from the start.
  cacheLen_->setValue(0, 1);
  // A null cache marks the first chunk: prependMelCache then leaves the first preEncodeCache
  // columns at zero.
  melCache_.reset();
  // Layers, a batch of one, hidden size: {2, 1, 640} with the defaults.
  const std::vector<int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  hState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  cState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  // Decoding starts as if a blank had come before. validate() keeps the blank id of a loaded file
  // within 32 bits, so the cast preserves it.
  lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

// ---- audio, chunks and finishing --------------------------------------------

void StreamingNemotronAsrManager::requireModels() const {
  // The fused model is optional and the tokenizer is needed only for text, so neither is tested
  // here; finishLocked() checks the tokenizer itself.
  if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

std::string StreamingNemotronAsrManager::process(const audio::PCMBuffer& audioBuffer) {
  std::lock_guard op(opMutex_);
  // Checked before the audio is appended, so a call without models leaves nothing in the buffer.
  requireModels();
  appendAudio(audioBuffer);
  decodeWholeChunks();
  // The result is always empty; the text comes from finish() or getPartialTranscript().
  return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  std::lock_guard op(opMutex_);
  requireModels();
  decodeWholeChunks();
}

// The chunks do not overlap: each decoded chunk leaves the buffer whole.
void StreamingNemotronAsrManager::decodeWholeChunks() {
  // With 112 frames a chunk is 17920 samples, so 40000 buffered samples give two chunks and leave
  // 4160 waiting.
  const auto chunkSamples = size_t(config_.chunkSamples());
  decodeBufferedChunks(chunkSamples, chunkSamples);
}

std::string StreamingNemotronAsrManager::finish() {
  std::lock_guard op(opMutex_);
  return finishLocked();
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
  std::lock_guard op(opMutex_);
  // finishLocked() takes stateMutex_ itself, so the lock below must come after it. opMutex_ stays
  // held in between, so no other finish or reset can replace the timings that belong to this text.
  std::string text = finishLocked();
  std::lock_guard state(stateMutex_);
  return {std::move(text), lastFinishTokenTimings_};
}

// Whole chunks first, then the rest padded with zeros to one chunk, so no
// buffered audio is dropped. The rest is taken out of the buffer while it
// is decoded (audio appended meanwhile belongs to what follows) and goes
// back, padded, when its chunk fails.
std::string StreamingNemotronAsrManager::finishLocked() {
  requireModels();
  {
    // Tested before any decoding, so that a missing tokenizer does not use up the audio first.
    std::lock_guard state(stateMutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
  }
  decodeWholeChunks();
  std::vector<float> tail;
  {
    std::lock_guard state(stateMutex_);
    tail.swap(audioBuffer_);
  }
  if (!tail.empty()) {
    // A rest of 4160 samples gains 13760 zeros to reach 17920. The maximum keeps resize() from
    // cutting off samples if the rest is ever longer than a chunk.
    tail.resize(std::max(tail.size(), size_t(config_.chunkSamples())), 0.0f);
    try {
      decodeChunk(tail);
    } catch (...) {
      std::lock_guard state(stateMutex_);
      // Goes in at the front, because audio appended during the decode is later in time.
      audioBuffer_.insert(audioBuffer_.begin(), tail.begin(), tail.end());
      throw;
    }
  }
  std::lock_guard state(stateMutex_);
  // The text and the timings are taken before the lists are cleared. Only the lists go: the
  // encoder caches and decoder states stay as they are until resetStates() runs.
  std::string text = textLocked();
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  return text;
}

// ---- lifecycle --------------------------------------------------------------

void StreamingNemotronAsrManager::reset() {
  std::lock_guard op(opMutex_);
  resetLocked();
}

void StreamingNemotronAsrManager::resetLocked() {
  {
    // Released before resetStates(), which works on members guarded by opMutex_ and need not hold
    // up the getters.
    std::lock_guard state(stateMutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
  }
  processedChunks_ = 0;
  absoluteFrameBase_ = 0;
  // A failure to make new arrays is logged and not thrown, so reset() returns normally and
  // cleanup() goes on to release the models.
  try {
    resetStates();
  } catch (const foundation::Error& error) {
    logger_.error("Failed to reset states: " + error.description());
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset states: ") + error.what());
  }
}

void StreamingNemotronAsrManager::cleanup() {
  std::lock_guard op(opMutex_);
  // Must come before the releases below, since it allocates new caches and states that would
  // otherwise outlive the cleanup. Afterwards requireModels() throws until models are loaded
  // again; config_ and the callback are kept.
  resetLocked();
  melExtractor_.reset();
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  decoderJoint_.reset();
  cacheChannel_.reset();
  cacheTime_.reset();
  cacheLen_.reset();
  melCache_.reset();
  hState_.reset();
  cState_.reset();
  {
    std::lock_guard state(stateMutex_);
    tokenizer_.reset();
    fusedDecoderJoint_ = false;
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// ---- handlers and getters ---------------------------------------------------

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
  std::lock_guard state(stateMutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  // Both setters write the same slot, so the later call wins.
  setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::textLocked() const {
  // The caller must hold stateMutex_. The whole id list is decoded each time, and without a
  // tokenizer the text is empty.
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : "";
}

std::string StreamingNemotronAsrManager::getPartialTranscript() {
  // Needs no opMutex_, so the text so far can be read during a decode. After a finish it is empty
  // again, because the ids were cleared.
  std::lock_guard state(stateMutex_);
  return textLocked();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() {
  std::lock_guard state(stateMutex_);
  // Covers the tokens since the last finish or reset; those of a finished stretch move to
  // lastFinishTokenTimings_.
  return accumulatedTokenTimings_;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() {
  std::lock_guard state(stateMutex_);
  // A copy kept by the last finish; it lasts until the next one or a reset.
  return lastFinishTokenTimings_;
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
  // Runs the same probe as loading does, and waits for a running operation so as not to land in
  // the middle of a chunk.
  std::lock_guard op(opMutex_);
  return probeLocked();
}

}  // namespace aurelo
