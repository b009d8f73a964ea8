/*
 * Transcribes whole recordings by cutting them into overlapping windows, decoding each on its own
 * and merging the token lists into one text. The direct calls and finish() meet in
 * transcribeLocked(), which runs transcribeWindow() for each window. Two locks divide the state:
 * opMutex_ covers models and configuration for the length of an operation, stateMutex_ covers
 * buffer, last text and callback for moments only. Where both are needed, opMutex_ is taken first.
 */
#include "aurelo/asr/unified/unified_asr_manager.h"

#include <algorithm>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/streaming_asr_utils.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/shared/finite_samples.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// The offline window: 15 s, a little more than a layout window.
int offlineWindowSamples(const UnifiedConfig& config) { return static_cast<int>(15 * config.sampleRate()); }

// Rebuilds the tokenizer's table with int ids, the form the chunk merger's helpers take.
Vocabulary vocabularyOf(const Tokenizer& tokenizer) {
  Vocabulary vocabulary;
  for (const auto& [id, piece] : tokenizer.vocabulary()) vocabulary.emplace(static_cast<int>(id), piece);
  return vocabulary;
}

}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration.value_or(UnifiedModelSet::defaultConfiguration())) {}

coreml::MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
  std::lock_guard op(opMutex_);
  return mlConfiguration_;
}

// ---- loading ----------------------------------------------------------------

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                   const std::optional<coreml::MLModelConfiguration>& configuration,
                                   const ProgressHandler& progressHandler) {
  std::lock_guard op(opMutex_);
  // Set before the load because loadFolder() reads it from the member.
  if (configuration) mlConfiguration_ = *configuration;
  // The variant name decides which files must be present, so it has to agree with the encoder file
  // that loadFolder() opens for the same precision.
  const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
  const UnifiedFolderRequest request{to.value_or(ModelHub::defaultModelsDirectory()),
                                     ModelNames::ParakeetUnified::requiredModels(variant), variant, {},
                                     "Parakeet Unified offline models"};
  // The lambda runs under the lock taken above; loadFolder() must not lock opMutex_ again, as the
  // mutex is not recursive.
  loadUnifiedFolder(request, progressHandler, logger_,
                    [this](const fs::path& folder, ModelOwnFiles& ownFiles)
                        REQUIRES(opMutex_) { loadFolder(folder, ownFiles); });
}

void UnifiedAsrManager::loadModels(const fs::path& from) {
  std::lock_guard op(opMutex_);
  ModelOwnFiles ownFiles;
  loadFolder(from, ownFiles);
}

void UnifiedAsrManager::loadFolder(const fs::path& folder, ModelOwnFiles& ownFiles) {
  logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
  // The window length passed here must equal the one transcribeWindow() allocates; both come from
  // offlineWindowSamples().
  models_.load(folder, ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_), encoderPrecision_,
               mlConfiguration_, config_, offlineWindowSamples(config_), ownFiles);
  logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

// ---- transcription ----------------------------------------------------------

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
  std::lock_guard op(opMutex_);
  return transcribeLocked(samples);
}

std::string UnifiedAsrManager::transcribe(const audio::PCMBuffer& buffer) {
  // Conversion fills a local vector before any lock is taken, so a slow or failing one neither
  // blocks others nor touches the stream's buffer.
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  return transcribe(samples);
}

std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
  if (!models_.tokenizer) throw ASRError::notInitialized();
  // Checked before any window is decoded, so bad input costs no model run.
  requireFiniteSamples(samples, &ASRError::processingFailed);
  const std::shared_ptr<const Tokenizer> tokenizer = models_.tokenizer;
  const Vocabulary vocabulary = vocabularyOf(*tokenizer);
  // The seconds by which neighbouring windows overlap; it has to match the layout.
  const ChunkMerger merger{2.0};
  const std::optional<TokenIdSet> spliceSafe = ChunkMerger::spliceSafeTokenIds(vocabulary);
  const std::optional<CaseVariantMap> caseVariants = ChunkMerger::caseVariantCanonicalIds(vocabulary);

  const auto n = static_cast<int64_t>(samples.size());
  TokenList accumulated;
  for (int64_t start : layout_.chunkStarts(n)) {
    const int64_t end = std::min(n, start + layout_.windowSamples());
    TokenList tokens = transcribeWindow(samples, start, end);
    // The first tokens found are taken as they are; windows without speech before them leave
    // nothing to merge with. After that, the accumulated list is always the left side of the
    // merge.
    accumulated = accumulated.empty()
                      ? std::move(tokens)
                      : merger.mergeChunks(accumulated, tokens, spliceSafe ? &*spliceSafe : nullptr,
                                           caseVariants ? &*caseVariants : nullptr);
  }
  // One frame can emit several tokens. A stable sort keeps those in emission order; otherwise the
  // pieces of a word on one frame could change places.
  std::stable_sort(accumulated.begin(), accumulated.end(),
                   [](const TokenEntry& a, const TokenEntry& b) { return a.timestamp < b.timestamp; });
  accumulated = merger.collapseSeamWordDuplicates(accumulated, vocabulary);

  std::string joined;
  // Pieces are joined first and turned into text once, as a word may span several. An id without a
  // piece adds nothing.
  for (const TokenEntry& token : accumulated)
    if (auto piece = tokenizer->piece(token.token)) joined += *piece;
  return Tokenizer::pieceText(joined);
}

TokenList UnifiedAsrManager::transcribeWindow(std::span<const float> samples, int64_t chunkStart, int64_t chunkEnd) {
  if (!models_.melExtractor || !models_.encoder || !models_.rnntDecoder) throw ASRError::notInitialized();
  // A short last window is padded with silence to the fixed length. The copy requires chunkEnd -
  // chunkStart to fit in it, which holds because a layout window is the shorter of the two.
  std::vector<float> window(static_cast<size_t>(offlineWindowSamples(config_)), 0.0f);
  std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
  // The real sample count goes along, and validFrames then limits decoding, so the padding yields
  // no tokens.
  const auto [encoded, validFrames] = models_.encodeWindow(window, chunkEnd - chunkStart);

  // Windows overlap, so state left from the previous one would already contain the speech at the
  // start of this one.
  models_.rnntDecoder->reset();
  TokenList tokens;
  // The last argument shifts frames to the recording's count: with 1280-sample frames, a window
  // starting at sample 12800 adds 10, so its frame 5 is reported as 15. Merging and sorting depend
  // on this common scale.
  for (const auto& emission :
       models_.rnntDecoder->decode(*encoded, 0, validFrames, chunkStart / config_.frameSamples())) {
    tokens.push_back(TokenEntry{static_cast<int>(emission.token), static_cast<int>(emission.frame), emission.prob, 0});
  }
  return tokens;
}

// ---- streaming protocol -----------------------------------------------------

void UnifiedAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
  // Converted outside the lock; if that throws, the buffer is unchanged.
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  std::lock_guard state(stateMutex_);
  bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

std::string UnifiedAsrManager::finish() {
  std::lock_guard op(opMutex_);
  std::vector<float> samples;
  {
    std::lock_guard state(stateMutex_);
    // A copy, not a move: if transcription throws, the audio is still buffered. The state lock is
    // released meanwhile so that appending can go on.
    samples = bufferedSamples_;
  }
  std::string text = transcribeLocked(samples);
  PartialTranscriptCallback callback;
  {
    // Erasing by count is valid because appends only add at the end, and whatever shortens the
    // buffer needs opMutex_, held here. With 48000 samples copied and 1600 appended since, the
    // 1600 remain.
    std::lock_guard state(stateMutex_);
    // Audio appended while this ran belongs to the next recording.
    bufferedSamples_.erase(bufferedSamples_.begin(),
                           bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
    lastTranscript_ = text;
    callback = partialCallback_;
  }
  // Called without stateMutex_ so that it can read the transcript, but still under opMutex_, so
  // calling finish() or reset() from it would deadlock.
  if (callback) callback(text);
  return text;
}

// Keeps the models, configuration and callback.
void UnifiedAsrManager::reset() {
  std::lock_guard op(opMutex_);
  {
    std::lock_guard state(stateMutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
  }
  // There is no decoder before a load or after cleanup().
  if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

// Drops the models too, so transcription needs a new loadModels(); the configuration and callback
// stay.
void UnifiedAsrManager::cleanup() {
  std::lock_guard op(opMutex_);
  {
    std::lock_guard state(stateMutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
  }
  // Resetting the decoder can only fail to allocate; it is dropped anyway.
  try {
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
  } catch (const std::exception&) {
  }
  models_.clear();
  logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  // Needs no opMutex_, so it can run during a finish(), which reads the callback only after
  // transcribing and then reports to the new one.
  std::lock_guard state(stateMutex_);
  partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() {
  std::lock_guard state(stateMutex_);
  return lastTranscript_;
}

}  // namespace aurelo
