/*
 * Loads the models, buffers audio, drives the chunk loop and manages the life of the recogniser's
 * state. Audio enters a shared buffer, complete chunks are decoded from its front, and finish()
 * pads and decodes what remains before handing out the text. Two locks divide the work: opMutex_
 * is held across whole operations, stateMutex_ only for short accesses to the buffer, transcript
 * and flags. Where both are needed, opMutex_ is taken first; keep that order, or two threads can
 * deadlock.
 */
#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"

#include <cmath>
#include <cstdlib>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_names.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLModel;
using coreml::MLMultiArrayDataType;

constexpr const char* kFusedFile = "decoder_joint_decision_fused.mlmodelc";
// An hour of silence is 230 MB of buffered samples.
constexpr double kMaxSilenceSeconds = 3600;

// The 512, 160 and 400 also fix how many mel frames a chunk yields: (2560 + 512 - 400) / 160 + 1 =
// 17 for ms160. The 128 matches the second dimension of preCache_. Change them only together with
// the chunk geometry.
AudioMelSpectrogram melFrontEnd() {
  return AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, LogFloorMode::additive, false);
}

// Read anew on each call, and only the exact value "1" counts; "true" leaves the reference path in
// use.
bool fusedDecoderRequested() {
  const char* value = std::getenv("AURELO_EOU_FUSED");
  return value != nullptr && std::string(value) == "1";
}


}  // namespace

StreamingEouAsrManager::StreamingEouAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                               StreamingChunkSize chunkSize, int64_t eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      configuration_(configuration.value_or(coreml::MLModelConfiguration{})),
      melProcessor_(melFrontEnd()),
      eouDebounceMs_(eouDebounceMs) {
  // The length logged is the chunk's own, so ms320 appears as 630ms.
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSize.durationMs()) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

coreml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
  // Guarded by opMutex_, so this waits for a load or chunk in progress, unlike the getters below.
  std::lock_guard op(opMutex_);
  return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard state(stateMutex_);
  return eouDetected_;
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard state(stateMutex_);
  return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
  // The state lock is enough, so the debounce can be changed while a chunk is being decoded.
  std::lock_guard state(stateMutex_);
  eouDebounceMs_ = milliseconds;
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
  std::lock_guard state(stateMutex_);
  return fusedDecoder_;
}

// ---- loading ----------------------------------------------------------------

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler) {
  std::lock_guard op(opMutex_);
  // Stored before anything is loaded, so it stays in force even if the load then fails.
  if (configuration) configuration_ = *configuration;
  const fs::path base = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming");
  const Repo repo = chunkSize_.repo();
  const fs::path folder = base / repo.folderName();
  // Shared by the repair and loadFolder: the vocabulary is parsed through this object, and its
  // fault rule tells the repair how to judge a failure there.
  ModelOwnFiles ownFiles;
  // The predicate is asked when needed rather than fixed here, and denies repair while the hub is
  // offline.
  const ModelFolderRepair repair(folder, [] { return !ModelHub::offlineMode(); }, logger_, nullptr,
                                 ownFiles.faultRule());
  repair.run([&] {
    // What loadFolder reads: the required models and vocabulary, and the
    // fused model when it is asked for and there. Unasked, a fused model
    // the download brought only in part is never read, so it never counts.
    NameSet names = ModelNames::ParakeetEOU::requiredModels();
    const NameSet readable = fusedDecoderRequested() ? NameSet{kFusedFile} : NameSet{};
    const NameSet optional = ModelFolderCompleteness::begun(folder, readable);
    names.insert(optional.begin(), optional.end());
    if (ModelHub::ensureComplete(repo.folderName(), folder, names, [&] {
          logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
          ModelHub::downloadWithOptional(repo, base, readable, progressHandler);
        }))
      logger_.info("Using cached Parakeet EOU models at " + folder.string());
    loadFolder(folder, ownFiles);
    return true;
  });
}

void StreamingEouAsrManager::loadModels(const fs::path& from) {
  std::lock_guard op(opMutex_);
  // loadFolder needs this to parse the vocabulary; with no repair around the call, a failure goes
  // straight to the caller.
  ModelOwnFiles ownFiles;
  loadFolder(from, ownFiles);
}

// The models are loaded one by one into their members, and the decoder that joins them is built
// only after the last load has succeeded. Needs opMutex_, as it replaces what a running chunk
// would be using.
void StreamingEouAsrManager::loadFolder(const fs::path& folder, ModelOwnFiles& ownFiles) {
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  streamingEncoder_ = MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile, configuration_);
  decoder_ = MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile, configuration_);
  joint_ = MLModel::load(folder / ModelNames::ParakeetEOU::jointFile, configuration_);
  const fs::path vocab = folder / ModelNames::ParakeetEOU::vocab;
  // Parsed outside the state lock, so getters do not wait for the file to be read.
  auto tokenizer = ownFiles.parse(vocab, [&] { return std::make_shared<const Tokenizer>(vocab); });
  {
    std::lock_guard state(stateMutex_);
    tokenizer_ = tokenizer;
  }

  std::shared_ptr<MLModel> fused;
  if (fusedDecoderRequested()) {
    if (fs::exists(folder / kFusedFile)) {
      fused = MLModel::load(folder / kFusedFile, configuration_);
      logger_.info("AURELO_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      // A missing fused model is no error: fused stays null and the decoder falls back to the
      // separate models.
      logger_.warning(std::string("AURELO_EOU_FUSED=1 set but ") + kFusedFile + " not found in " + folder.string() +
                      "; using reference decoder+joint path");
    }
  }
  rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_, fused);
  // The zeroed caches go with the new decoder, so nothing of an earlier stream reaches the encoder
  // through them.
  resetCaches();
  {
    std::lock_guard state(stateMutex_);
    fusedDecoder_ = fused != nullptr;
    // Audio appended before or during the load is dropped here.
    audioBuffer_.clear();
  }
  logger_.info("Models loaded successfully.");
}

// Only the pre-cache depends on the chunk size: 16 mel frames for ms160 and ms1280, 9 for ms320.
// The other shapes are fixed.
void StreamingEouAsrManager::resetCaches() {
  preCache_ = EncoderCacheManager::createZeroArray({1, 128, chunkSize_.preCacheSize()}, MLMultiArrayDataType::float32);
  auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
  cacheLastChannel_ = std::move(caches.channel);
  cacheLastTime_ = std::move(caches.time);
  cacheLastChannelLen_ = std::move(caches.len);
}

// ---- audio and chunk loop ---------------------------------------------------

std::string StreamingEouAsrManager::process(const audio::PCMBuffer& audioBuffer) {
  // Appending needs no opMutex_, so audio is accepted even while another thread is decoding; only
  // the next call waits.
  appendAudio(audioBuffer);
  processBufferedAudio();
  return "";
}

// With ms160, 3840 buffered samples make two chunks, starting at 0 and 1280, and leave 1280
// samples for later.
void StreamingEouAsrManager::processBufferedAudio() {
  std::lock_guard op(opMutex_);
  // Chunks overlap: a decoded chunk gives up only its first shiftSamples.
  decodeBufferedChunks(size_t(chunkSize_.chunkSamples()), size_t(chunkSize_.shiftSamples()));
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // Must precede the cast below: converting NaN, a negative or a huge value to size_t is
  // undefined.
  if (!std::isfinite(seconds) || seconds < 0)
    throw ASRError::processingFailed("Silence duration must be finite and not negative");
  // The buffer holds the silence whole until it is decoded: far beyond any
  // pause a stream needs, it would take gigabytes, or not fit a count at all.
  if (seconds > kMaxSilenceSeconds)
    throw ASRError::processingFailed("Silence duration must be at most " + std::to_string(int(kMaxSilenceSeconds)) +
                                     " seconds");
  // Rounds down: 0.5 s gives 8000 zeros, and less than one sample's length gives none. Nothing is
  // decoded here; the zeros wait for the next processing call or finish().
  const auto count = static_cast<size_t>(seconds * 16000);
  std::lock_guard state(stateMutex_);
  audioBuffer_.insert(audioBuffer_.end(), count, 0.0f);
}

// What is left after the chunk loop is shorter than a chunk. A chunk's
// decoded frames cover only its first shiftSamples, so the tail is decoded
// in zero-padded chunks until every real sample has been inside a decoded
// shift. The tail is taken out of the buffer first: audio appended while it
// is decoded belongs to what follows. On a failure the undecoded rest goes
// back in front of the buffer.
void StreamingEouAsrManager::decodeTail() {
  std::vector<float> tail;
  {
    std::lock_guard state(stateMutex_);
    tail.swap(audioBuffer_);
  }
  const auto chunkSamples = size_t(chunkSize_.chunkSamples());
  const auto shift = size_t(chunkSize_.shiftSamples());
  // Counts recorded samples only, while tail also grows by padding; looping on tail.size() would
  // decode zeros for ever when chunks overlap.
  size_t real = tail.size();
  try {
    // With ms160 and 2000 samples left, the first chunk is padded to 2560 and its shift takes
    // 1280, leaving 720 real ones. A second padded chunk covers those, and the loop ends.
    while (real > 0) {
      if (tail.size() < chunkSamples) tail.resize(chunkSamples, 0.0f);
      decodeChunk(std::span<const float>(tail.data(), chunkSamples));
      // Erased only after decodeChunk has returned, so a chunk that throws is still at the front
      // of tail.
      tail.erase(tail.begin(), tail.begin() + std::ptrdiff_t(std::min(shift, tail.size())));
      // The counts are unsigned, so subtracting without the test would wrap round instead of
      // reaching zero.
      real = real > shift ? real - shift : 0;
    }
  } catch (...) {
    std::lock_guard state(stateMutex_);
    // Goes in front because anything now in the buffer was appended later.
    audioBuffer_.insert(audioBuffer_.begin(), tail.begin(), tail.end());
    throw;
  }
}

std::string StreamingEouAsrManager::finish() {
  std::lock_guard op(opMutex_);
  // Complete chunks go first, as decodeTail expects less than one chunk to be left.
  decodeBufferedChunks(size_t(chunkSize_.chunkSamples()), size_t(chunkSize_.shiftSamples()));
  decodeTail();
  std::lock_guard state(stateMutex_);
  if (!tokenizer_) return "";
  // Text is read and the lists cleared under one lock, so no getter sees them half emptied. The
  // four lists go together, keeping tokens and timestamps in step for the next utterance.
  std::string text = textLocked();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  return text;
}

// ---- lifecycle --------------------------------------------------------------

void StreamingEouAsrManager::reset() {
  std::lock_guard op(opMutex_);
  resetLocked();
}

// Separate from reset() so that cleanup() can run it with opMutex_ already held.
void StreamingEouAsrManager::resetLocked() {
  {
    std::lock_guard state(stateMutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    eouDetected_ = false;
  }
  processedChunks_ = 0;
  totalSamplesProcessed_ = 0;
  // Otherwise a debounce begun before the reset could carry over into the new stream.
  eouFirstDetectedAt_.reset();
  // Fresh caches can only fail to allocate; the old ones then stay, as a
  // reset has no caller to tell.
  try {
    resetCaches();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset caches: ") + error.what());
  }
  // Null until a load has succeeded, and again after cleanup().
  if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() {
  std::lock_guard op(opMutex_);
  // Runs before the models are released, so the transcript, buffer and counters are emptied too.
  // Handlers, configuration and debounce time are kept for a later load.
  resetLocked();
  streamingEncoder_.reset();
  decoder_.reset();
  joint_.reset();
  rnntDecoder_.reset();
  preCache_.reset();
  cacheLastChannel_.reset();
  cacheLastTime_.reset();
  cacheLastChannelLen_.reset();
  {
    std::lock_guard state(stateMutex_);
    // Taken under the state lock because the text getters use it; from here on they return "".
    tokenizer_.reset();
    fusedDecoder_ = false;
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

// ---- handlers and getters ---------------------------------------------------

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
  std::lock_guard state(stateMutex_);
  handlers_.partial = std::move(callback);
}

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  // Both setters fill the same slot, so the later call replaces the earlier handler.
  setPartialCallback(std::move(callback));
}

void StreamingEouAsrManager::setEouCallback(Callback callback) {
  std::lock_guard state(stateMutex_);
  handlers_.eou = std::move(callback);
}

// Decodes the whole token list on each call, so the cost grows with the text since the last
// finish() or reset(). Without a tokenizer the result is "".
std::string StreamingEouAsrManager::textLocked() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : "";
}

std::string StreamingEouAsrManager::getPartialTranscript() {
  std::lock_guard state(stateMutex_);
  // Leaves the tokens in place, unlike finish().
  return textLocked();
}

std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() {
  std::lock_guard state(stateMutex_);
  // Returned as a copy, so the caller's list does not change as more chunks are decoded.
  return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() {
  std::lock_guard state(stateMutex_);
  return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() {
  std::lock_guard state(stateMutex_);
  return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& to) {
  foundation::JSONArray features;
  {
    // Held only while the values are copied; building and writing the JSON would otherwise block
    // audio being appended.
    std::lock_guard state(stateMutex_);
    features.reserve(debugFeatureBuffer_.size());
    for (float value : debugFeatureBuffer_) features.emplace_back(double(value));
  }
  // Must be taken before the array is moved into the document below, which would leave its size
  // unreliable.
  const auto count = int64_t(features.size());
  const foundation::JSONValue document(
      foundation::JSONObject{{"mel_features", foundation::JSONValue(std::move(features))}, {"count", count}});
  foundation::writeFileAtomically(to, foundation::writeJSON(document, {.pretty = true}));
  logger_.info("Dumped " + std::to_string(count) + " features to " + to.string());
}

}  // namespace aurelo
