/*
 * Transcribes a growing recording window by window. Appended audio is converted and buffered; a
 * processing call then encodes the windows the windower plans, decodes their new frames and adds
 * the tokens to a running transcript and a list of timings. opMutex_ is held for whole operations
 * such as loading, processing and resetting, while stateMutex_ guards samples, transcript, timings
 * and callback for short moments, and is taken second where both are needed. Audio can therefore
 * be appended and the partial transcript read while a window is in the models. Processing and
 * finishing throw until models are loaded.
 */
#include "aurelo/asr/unified/streaming_unified_asr_manager.h"

#include <algorithm>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/shared/sentence_piece_text.h"
#include "aurelo/asr/streaming/streaming_asr_utils.h"
#include "aurelo/download/model_hub.h"
#include "foundation/text_trimming.h"

namespace aurelo {

namespace fs = std::filesystem;

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration.value_or(UnifiedModelSet::defaultConfiguration())),
      windower_{config} {}

std::string StreamingUnifiedAsrManager::displayName() const {
  return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

// Waits for a running load or processing call to end, since the configuration is guarded by
// opMutex_.
coreml::MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
  std::lock_guard op(opMutex_);
  return mlConfiguration_;
}

// ---- loading ----------------------------------------------------------------

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                            const std::optional<coreml::MLModelConfiguration>& configuration,
                                            const ProgressHandler& progressHandler) {
  std::lock_guard op(opMutex_);
  // The configuration passed here replaces the stored one, so later loads that pass none use it
  // too.
  if (configuration) mlConfiguration_ = *configuration;
  const std::string encoderFile =
      ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
  const std::optional<std::string> variant =
      encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
  NameSet required = ModelNames::ParakeetUnified::requiredModels(variant);
  // The encoder's file name depends on the context suffix as well as the precision, so it is
  // computed here and added to the set.
  required.insert(encoderFile);
  const UnifiedFolderRequest request{to.value_or(ModelHub::defaultModelsDirectory()), std::move(required), variant,
                                     {encoderFile}, "Parakeet Unified models"};
  loadUnifiedFolder(request, progressHandler, logger_,
                    [this](const fs::path& folder, ModelOwnFiles& ownFiles)
                        REQUIRES(opMutex_) { loadFolder(folder, ownFiles); });
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& from) {
  std::lock_guard op(opMutex_);
  ModelOwnFiles ownFiles;
  loadFolder(from, ownFiles);
}

void StreamingUnifiedAsrManager::loadFolder(const fs::path& folder, ModelOwnFiles& ownFiles) {
  logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
  models_.load(folder, ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
               encoderPrecision_, mlConfiguration_, config_, static_cast<int>(config_.windowSamples()), ownFiles);
  logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

// ---- audio and windows ------------------------------------------------------

void StreamingUnifiedAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
  std::vector<float> samples;
  // The conversion fills a local vector before the lock is taken, so stateMutex_ is held only for
  // the insertion.
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  std::lock_guard state(stateMutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
  std::lock_guard op(opMutex_);
  if (!models_.melExtractor || !models_.encoder || !models_.decoder || !models_.jointDecision)
    throw ASRError::notInitialized();
  processWindows(false);
}

std::string StreamingUnifiedAsrManager::finish() {
  std::lock_guard op(opMutex_);
  if (!models_.complete()) throw ASRError::notInitialized();
  processWindows(true);
  std::lock_guard state(stateMutex_);
  // Neither the transcript nor the remaining samples are cleared here, so a new recording needs
  // reset() first.
  return foundation::trimmingWhitespace(transcriptCache_);
}

// The total is read afresh on each pass, so audio appended while a window was in the models counts
// towards the next plan. The state lock is released before that, because processWindow() and
// trimSamples() take it themselves.
void StreamingUnifiedAsrManager::processWindows(bool isFinal) {
  for (;;) {
    int64_t total = 0;
    {
      std::lock_guard state(stateMutex_);
      // Positions count from the start of the recording: with 1000 samples trimmed and 500 held,
      // the total is 1500.
      total = samplesGlobalStart_ + static_cast<int64_t>(samples_.size());
    }
    const auto plan = windower_.nextWindow(total, isFinal);
    if (!plan) return;
    processWindow(*plan);
    trimSamples();
  }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::Plan& plan) {
  // Zero-filled to full size, so a short last window ends in silence, and validCount tells the
  // encoder how many samples are real.
  std::vector<float> window(static_cast<size_t>(config_.windowSamples()), 0.0f);
  int64_t validCount = 0;
  {
    std::lock_guard state(stateMutex_);
    // Plan positions are absolute: start 1200 with 1000 samples trimmed is index 200. A negative
    // index means the samples are already gone.
    const int64_t localStart = plan.startSample - samplesGlobalStart_;
    const int64_t localEnd = plan.endSample - samplesGlobalStart_;
    if (localStart < 0 || localEnd > static_cast<int64_t>(samples_.size()))
      throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window.begin());
    validCount = localEnd - localStart;
  }
  const auto [encoded, frames] = models_.encodeWindow(window, validCount);
  // Frames before `first` were decoded from an earlier window, and the right context at the end is
  // left for a later one. With startFrame 100, decodedFrames 130, 50 encoded frames and 10 of
  // right context, first is 30 and end is 40: frames 30 to 39 are decoded and decodedFrames
  // becomes 140.
  const int64_t first = windower_.decodedFrames - plan.startFrame;
  const int64_t end = frames - plan.rightContextFrames;
  ++processedChunks_;
  if (first < 0 || first >= end) return;
  windower_.decodedFrames = plan.startFrame + end;
  if (!models_.rnntDecoder) return;
  recordEmissions(models_.rnntDecoder->decode(*encoded, first, end, plan.startFrame));
}

void StreamingUnifiedAsrManager::recordEmissions(const std::vector<UnifiedRnntDecoder::Emission>& emissions) {
  // Length of one encoder frame: 1280 samples at 16000 Hz, for example, would be 0.08 s.
  const double frameSeconds = static_cast<double>(config_.frameSamples()) / static_cast<double>(config_.sampleRate());
  PartialTranscriptCallback callback;
  std::string transcript;
  {
    std::lock_guard state(stateMutex_);
    for (const auto& emission : emissions) {
      accumulatedTokenIds_.push_back(emission.token);
      const auto piece = models_.tokenizer ? models_.tokenizer->piece(emission.token) : std::nullopt;
      // A token without a piece stays in the id list but adds neither text nor a timing.
      if (!piece) continue;
      const std::string text = spacedWordBoundaries(*piece);
      transcriptCache_ += text;
      const double start = frameSeconds * static_cast<double>(emission.frame);
      // Tokens sharing a frame: the earlier ones end where they start.
      if (!pendingTokenTimings_.empty() && start < pendingTokenTimings_.back().endTime)
        pendingTokenTimings_.back().endTime = std::max(pendingTokenTimings_.back().startTime, start);
      // A token lasts one frame until a later one cuts it short. With 0.08 s frames, two tokens in
      // frame 5 become 0.40 to 0.40 and 0.40 to 0.48.
      pendingTokenTimings_.push_back(TokenTiming{text, emission.token, start, start + frameSeconds, emission.prob});
    }
    if (emissions.empty() || !partialCallback_) return;
    // Copied so that the callback runs after stateMutex_ is released and can read the partial
    // transcript. opMutex_ is still held then, so a callback that waits for another thread's
    // reset() or finish() would never return.
    callback = partialCallback_;
    transcript = foundation::trimmingWhitespace(transcriptCache_);
  }
  callback(transcript);
}

void StreamingUnifiedAsrManager::trimSamples() {
  std::lock_guard state(stateMutex_);
  // One window's length is kept behind the consumed position. With 50000 consumed, a window of
  // 40000 and a buffer starting at 4000, keepFrom is 10000 and 6000 samples go. Early on keepFrom
  // is not past the start and nothing is dropped.
  const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
  if (samplesGlobalStart_ >= keepFrom) return;
  const int64_t drop = keepFrom - samplesGlobalStart_;
  if (drop > 0 && static_cast<int64_t>(samples_.size()) >= drop) {
    // The erase and the new start belong together under one lock, or buffer indices would no
    // longer match absolute positions.
    samples_.erase(samples_.begin(), samples_.begin() + drop);
    samplesGlobalStart_ = keepFrom;
  }
}

// ---- lifecycle and getters --------------------------------------------------

void StreamingUnifiedAsrManager::reset() {
  std::lock_guard op(opMutex_);
  resetLocked();
  if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

// The caller holds opMutex_. Windower, samples and samplesGlobalStart_ go back together because
// their positions share one origin. The decoder is left to the callers: reset() lets its error
// through, cleanup() swallows it.
void StreamingUnifiedAsrManager::resetLocked() {
  windower_ = UnifiedStreamingWindower{config_};
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  std::lock_guard state(stateMutex_);
  samples_.clear();
  samplesGlobalStart_ = 0;
  transcriptCache_.clear();
  pendingTokenTimings_.clear();
}

void StreamingUnifiedAsrManager::cleanup() {
  std::lock_guard op(opMutex_);
  resetLocked();
  // Resetting the decoder can only fail to allocate; it is dropped anyway.
  try {
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
  } catch (const std::exception&) {
  }
  models_.clear();
  logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard state(stateMutex_);
  partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() {
  std::lock_guard state(stateMutex_);
  return foundation::trimmingWhitespace(transcriptCache_);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  std::lock_guard state(stateMutex_);
  // The list is emptied as it is handed over, so a timing is delivered once, whether through this
  // method or consumeWordTimings().
  return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

}  // namespace aurelo
