#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"

#include <algorithm>
#include <cmath>

#include "aurelo/asr/asr_error.h"
#include "aurelo/shared/asr_constants.h"
#include "aurelo/shared/finite_samples.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

constexpr std::int64_t kSamplesPerFrame = AsrManager::kSamplesPerFrame;
constexpr size_t kMaxOverlapTokens = 12;
constexpr float kDefaultCbw = 4.5f;
constexpr float kDefaultMinSimilarity = 0.5f;
constexpr double kRescoringMarginSeconds = 0.5;

std::int64_t samplesOf(double seconds) {
  return static_cast<std::int64_t>(seconds * double(SlidingWindowAsrConfig::kSampleRate));
}

// `a` and `b` joined by one space, leaving out an empty side.
std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

double secondsBetween(dispatch::SteadyTime from, dispatch::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                                                 dispatch::Clock& clock)
    : config_(std::move(config)), clock_(clock) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
               foundation::formatDouble(config_.chunkSeconds) +
               "s left=" + foundation::formatDouble(config_.leftContextSeconds) +
               "s right=" + foundation::formatDouble(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  inputSequence_->close();
  {
    std::lock_guard lock(mu_);
    taskStop_.request_stop();
  }
  std::lock_guard task(taskMu_);
  if (recognizerTask_.joinable()) recognizerTask_.join();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mu_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mu_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(mu_);
  return audioSource_;
}

// --- Models and vocabulary.

void SlidingWindowAsrManager::configureVocabularyBoosting(
    CustomVocabularyContext vocabulary, std::shared_ptr<WindowKeywordSpotter> ctcSpotter,
    const RescorerFactory& createRescorer) {
  const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
  {
    std::lock_guard lock(mu_);
    customVocabulary_ = std::move(vocabulary);
    ctcSpotter_ = std::move(ctcSpotter);
    vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(termCount);
  }
  std::shared_ptr<WindowVocabularyRescorer> rescorer = createRescorer ? createRescorer() : nullptr;
  {
    std::lock_guard lock(mu_);
    vocabularyRescorer_ = std::move(rescorer);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
               " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const ProgressHandler& progressHandler,
                                         AsrModelStore* store) {
  logger_.info("Loading ASR models...");
  const std::filesystem::path folder = AsrModels::download(
      to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler, store);
  loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3,
                             ParakeetEncoderPrecision::int8, std::nullopt, progressHandler, store));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  auto manager = std::make_shared<AsrManager>(config_.asrConfig());
  {
    std::lock_guard lock(mu_);
    asrManager_ = manager;
  }
  manager->loadModels(std::move(models));
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

// --- Streaming.

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  config_.validate();
  std::lock_guard task(taskMu_);
  {
    std::lock_guard lock(mu_);
    if (!asrManager_) throw ASRError::notInitialized();
    // One reader per input: a second one would split the audio between two
    // decoders. A cancelled reader is about to end, so it is waited for.
    if (taskRunning_ && !taskStop_.stop_requested())
      throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
  }
  if (recognizerTask_.joinable()) recognizerTask_.join();

  std::stop_source stop;
  {
    std::lock_guard lock(mu_);
    logger_.info("Starting sliding-window ASR engine for source: " + caseName(source) + "...");
    audioSource_ = source;
    decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = clock_.wallNow();
    taskRunning_ = true;
    taskError_ = nullptr;
    taskStop_ = stop;
  }
  recognizerTask_ = std::thread([this, token = stop.get_token()] { recognitionLoop(token); });
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(audio::PCMBuffer buffer) {
  inputSequence_->send(std::move(buffer));
}

std::shared_ptr<SlidingWindowAsrManager::Updates> SlidingWindowAsrManager::transcriptionUpdates() {
  auto updates = std::make_shared<Updates>();
  std::lock_guard lock(mu_);
  if (auto previous = updateContinuation_.lock()) previous->close();
  updateContinuation_ = updates;
  return updates;
}

void SlidingWindowAsrManager::recognitionLoop(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  try {
    while (true) {
      std::optional<audio::PCMBuffer> buffer = inputSequence_->receive(stop);
      // A cancelled reader takes nothing more from the input.
      if (!buffer || stop.stop_requested()) {
        flushRemaining(stop);
        logger_.info("Recognition task completed");
        break;
      }
      std::vector<float> samples;
      try {
        samples = audioConverter_.resampleBuffer(*buffer);
        // A buffer holding samples that are not numbers is dropped whole,
        // before it reaches the window: the stream goes on without it.
        requireFiniteSamples(samples, &ASRError::processingFailed);
      } catch (const std::exception& e) {
        if (dynamic_cast<const dispatch::CancellationError*>(&e) || stop.stop_requested()) break;
        const auto failure = SlidingWindowAsrError::audioBufferProcessingFailed(e);
        logger_.error("Audio buffer processing error: " + failure.description());
        std::lock_guard lock(mu_);
        attemptErrorRecovery(failure);
        continue;
      }
      appendSamplesAndProcess(samples, stop);
    }
  } catch (...) {
    std::lock_guard lock(mu_);
    taskError_ = std::current_exception();
  }
  std::lock_guard lock(mu_);
  taskRunning_ = false;
}

// --- Windows.

std::int64_t SlidingWindowAsrManager::totalSamples() const {
  return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
}

std::optional<std::vector<float>> SlidingWindowAsrManager::windowSamplesFrom(
    std::int64_t start, std::int64_t end) const {
  const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
  const std::int64_t to = end - bufferStartIndex_;
  if (from >= to || to > static_cast<std::int64_t>(sampleBuffer_.size())) return std::nullopt;
  return std::vector<float>(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
}

// Keeps the buffer from the next window's start, so it holds about one window.
void SlidingWindowAsrManager::trimBuffer() {
  const std::int64_t keep =
      std::max<std::int64_t>(0, nextWindowCenterStart_ - samplesOf(config_.leftContextSeconds));
  const std::int64_t drop = keep - bufferStartIndex_;
  if (drop <= 0 || static_cast<std::int64_t>(sampleBuffer_.size()) < drop) return;
  sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
  bufferStartIndex_ += drop;
}

void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples,
                                                      std::stop_token stop) {
  const std::int64_t C = samplesOf(config_.chunkSeconds);
  const std::int64_t R = samplesOf(config_.rightContextSeconds);
  const std::int64_t L = samplesOf(config_.leftContextSeconds);
  {
    std::lock_guard lock(mu_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  }
  while (true) {
    std::vector<float> window;
    std::int64_t windowStart = 0;
    {
      std::lock_guard lock(mu_);
      // A window is decoded only once the audio has reached the end of its right context.
      const std::int64_t windowEnd = nextWindowCenterStart_ + C + R;
      if (totalSamples() < windowEnd) return;
      windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
      auto taken = windowSamplesFrom(windowStart, windowEnd);
      if (!taken) return;
      window = std::move(*taken);
    }
    processWindow(window, windowStart, false, stop);
    std::lock_guard lock(mu_);
    nextWindowCenterStart_ += C;
    trimBuffer();
  }
}

void SlidingWindowAsrManager::flushRemaining(std::stop_token stop) {
  const std::int64_t C = samplesOf(config_.chunkSeconds);
  const std::int64_t L = samplesOf(config_.leftContextSeconds);
  while (true) {
    std::vector<float> window;
    std::int64_t windowStart = 0;
    std::int64_t centreLength = 0;
    bool isLast = false;
    {
      std::lock_guard lock(mu_);
      const std::int64_t total = totalSamples();
      if (nextWindowCenterStart_ >= total) return;
      // The last windows have no right context: nothing more will arrive.
      centreLength = std::min(total - nextWindowCenterStart_, C);
      windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
      const std::int64_t windowEnd = nextWindowCenterStart_ + centreLength;
      auto taken = windowSamplesFrom(windowStart, windowEnd);
      if (!taken) return;
      window = std::move(*taken);
      isLast = windowEnd >= total;
    }
    processWindow(window, windowStart, isLast, stop);
    std::lock_guard lock(mu_);
    nextWindowCenterStart_ += centreLength;
    trimBuffer();
  }
}

// A window that follows a decoded one starts decoding 25 frames in (the
// stream's usual overlap). The second window of a stream begins at the same
// sample as the first but reaches only 22.5 frames further with the
// dictation settings, so starting there would skip the audio in between:
// such a window starts one frame before the end of what was decoded (the
// last frame of a window emits nothing) and the seam de-duplication removes
// what is heard twice.
std::optional<int> SlidingWindowAsrManager::firstFrameToDecode(
    const TdtDecoderState& state, std::int64_t windowStartSample) const {
  if (!state.timeJump || *state.timeJump != 0 || !lastDecodedWindowEnd_) return std::nullopt;
  const std::int64_t decodedFrames =
      (*lastDecodedWindowEnd_ - windowStartSample) / kSamplesPerFrame;
  if (decodedFrames >= ASRConstants::standardOverlapFrames) return std::nullopt;
  return static_cast<int>(std::max<std::int64_t>(0, decodedFrames - 1));
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames,
                                                                 std::int64_t windowStartSample) {
  const auto offset = static_cast<int>(windowStartSample / kSamplesPerFrame);
  if (frames.empty() || offset == 0) return frames;
  for (int& frame : frames) frame += offset;
  return frames;
}

void SlidingWindowAsrManager::processWindow(const std::vector<float>& window,
                                            std::int64_t windowStartSample, bool isLastChunk,
                                            std::stop_token stop) {
  std::optional<DecodedWindow> decoded = decodeWindow(window, windowStartSample, isLastChunk, stop);
  if (!decoded) return;
  {
    std::lock_guard lock(mu_);
    if (!asrManager_) return;
  }
  ASRResult result = windowResult(*decoded, window.size());
  const bool shouldConfirm = recordWindow(*decoded, result);

  bool rescores = false;
  {
    std::lock_guard lock(mu_);
    rescores = shouldConfirm && customVocabulary_ && vocabularyRescorer_ && asrManager_;
  }
  if (rescores) rescoreWindow(*decoded, window, result);

  std::lock_guard lock(mu_);
  updateTranscriptionState(result, shouldConfirm);
  if (auto updates = updateContinuation_.lock()) {
    updates->send(SlidingWindowTranscriptionUpdate{
        .text = result.text,
        .isConfirmed = shouldConfirm,
        .confidence = result.confidence,
        .timestamp = clock_.wallNow(),
        .tokenIds = std::vector<std::int64_t>(decoded->tokens.begin(), decoded->tokens.end()),
        .tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{})});
  }
}

std::optional<SlidingWindowAsrManager::DecodedWindow> SlidingWindowAsrManager::decodeWindow(
    const std::vector<float>& window, std::int64_t windowStartSample, bool isLastChunk,
    std::stop_token stop) {
  DecodedWindow decoded{.started = clock_.now()};
  std::optional<TdtDecoderState> state;
  std::vector<int> previous;
  std::optional<int> firstFrame;
  {
    std::lock_guard lock(mu_);
    if (!decoderState_) {
      logger_.error("Decoder state not initialized");
      return std::nullopt;
    }
    if (!asrManager_) return std::nullopt;
    decoded.asr = asrManager_;
    state = decoderState_;
    previous = accumulatedTokens_;
    firstFrame = firstFrameToDecode(*state, windowStartSample);
  }
  // Windows that start after a cancellation reach nobody: they are skipped.
  if (stop.stop_requested()) return std::nullopt;

  // Only windows before the first token may be padded to whole frames.
  AsrManager::AlignedAudio aligned = AsrManager::frameAlignedAudio(window, previous.empty());
  if (aligned.samples.size() < size_t(AsrManager::kWindowSamples))
    aligned.samples.resize(AsrManager::kWindowSamples, 0.0f);
  TdtHypothesis hypothesis;
  try {
    hypothesis = decoded.asr
                     ->executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength,
                                                     std::nullopt, *state, 0, isLastChunk, 0,
                                                     std::nullopt, std::nullopt, firstFrame, stop)
                     .hypothesis;
  } catch (const std::exception& e) {
    if (dynamic_cast<const dispatch::CancellationError*>(&e) || stop.stop_requested())
      return std::nullopt;
    std::lock_guard lock(mu_);
    ++failedWindowCount_;
    lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(e);
    logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                  "): " + lastWindowError_->description());
    attemptErrorRecovery(*lastWindowError_);
    return std::nullopt;
  }

  decoded.tokens = std::move(hypothesis.ySequence);
  decoded.frames = std::move(hypothesis.timestamps);
  decoded.confidences = std::move(hypothesis.tokenConfidences);
  if (!previous.empty() && !decoded.tokens.empty()) {
    DeduplicatedTokens deduplicated =
        decoded.asr->removeDuplicateTokenSequence(previous, decoded.tokens, kMaxOverlapTokens);
    decoded.tokens = std::move(deduplicated.deduped);
    const auto removed = static_cast<size_t>(std::max(deduplicated.removedCount, 0));
    auto dropFront = [removed](auto& list) {
      list.erase(list.begin(), list.begin() + long(std::min(removed, list.size())));
    };
    dropFront(decoded.frames);
    dropFront(decoded.confidences);
  }
  {
    std::lock_guard lock(mu_);
    decoderState_ = *state;
    lastDecodedWindowEnd_ = windowStartSample + static_cast<std::int64_t>(window.size());
  }
  decoded.streamFrames = applyGlobalFrameOffset(decoded.frames, windowStartSample);
  decoded.processingTime = secondsBetween(decoded.started, clock_.now());
  return decoded;
}

ASRResult SlidingWindowAsrManager::windowResult(const DecodedWindow& decoded,
                                                size_t windowSamples) const {
  const AsrManager& asr = *decoded.asr;
  ASRResult result;
  result.text = asr.convertTokensToText(decoded.tokens);
  result.tokenTimings =
      asr.createTokenTimings(decoded.tokens, decoded.streamFrames, decoded.confidences, {});
  const bool isEmpty = foundation::trimmingWhitespaceAndNewlines(result.text).empty();
  result.confidence =
      asr.calculateConfidence(int(decoded.tokens.size()), isEmpty, decoded.confidences);
  result.duration = double(windowSamples) / double(asr.config().sampleRate);
  result.processingTime = decoded.processingTime;
  return result;
}

// Keeps the window's tokens and tells whether it confirms: confident enough,
// with enough audio received. A confidence that is not a number never confirms.
bool SlidingWindowAsrManager::recordWindow(const DecodedWindow& decoded, const ASRResult& result) {
  std::lock_guard lock(mu_);
  accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
  const auto& frames = decoded.streamFrames;
  const int largest = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
  lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, largest);
  ++segmentIndex_;
  ++processedChunks_;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                "', time: " + foundation::formatFixed(result.processingTime, 3) + "s)");
  const double contextSeconds =
      double(totalSamples()) / double(SlidingWindowAsrConfig::kSampleRate);
  return double(result.confidence) >= config_.confirmationThreshold &&
         contextSeconds >= config_.minContextForConfirmation;
}

// The spotter's frames count from the window's first sample, so the rescorer
// gets timings without the stream offset; the result keeps the stream's.
void SlidingWindowAsrManager::rescoreWindow(const DecodedWindow& decoded,
                                            const std::vector<float>& window, ASRResult& result) {
  const std::vector<TokenTiming> windowTimings =
      decoded.asr->createTokenTimings(decoded.tokens, decoded.frames, decoded.confidences, {});
  std::optional<VocabularyRescorer::RescoreOutput> output =
      applyVocabularyRescoring(result.text, windowTimings, window);
  if (!output) return;
  std::vector<std::string> detected, applied;
  for (const auto& replacement : output->replacements) {
    if (!replacement.replacementWord) continue;
    detected.push_back(*replacement.replacementWord);
    if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
  }
  result.text = output->text;
  result.ctcDetectedTerms = detected.empty() ? std::nullopt : std::optional(detected);
  result.ctcAppliedTerms = applied.empty() ? std::nullopt : std::optional(applied);
}

// A confident window confirms everything before it and becomes the start of
// the new volatile text. Every other window is added to the volatile text
// rather than replacing it: each window holds only its own new tokens, so
// replacing would lose every unconfirmed window but the last.
void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result,
                                                       bool shouldConfirm) {
  const double contextSeconds =
      double(totalSamples()) / double(SlidingWindowAsrConfig::kSampleRate);
  const std::string confidence = foundation::formatFloat(result.confidence);
  if (shouldConfirm) {
    confirmedTranscript_ = joined(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = result.text;
    logger_.debug("CONFIRMED (" + confidence + ", " + foundation::formatFixed(contextSeconds, 1) +
                  "s context): promoted to confirmed; new volatile '" + result.text + "'");
    return;
  }
  volatileTranscript_ = joined(volatileTranscript_, result.text);
  const std::string reason =
      contextSeconds >= config_.minContextForConfirmation
          ? "low confidence"
          : "insufficient context (" + foundation::formatFixed(contextSeconds, 1) + "s)";
  logger_.debug("VOLATILE (" + confidence + "): " + reason + " - updated volatile '" + result.text +
                "'");
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& windowSamples) {
  std::shared_ptr<WindowKeywordSpotter> spotter;
  std::shared_ptr<WindowVocabularyRescorer> rescorer;
  std::optional<CustomVocabularyContext> vocabulary;
  std::optional<VocabSizeConfig> sizeConfig;
  {
    std::lock_guard lock(mu_);
    spotter = ctcSpotter_;
    rescorer = vocabularyRescorer_;
    vocabulary = customVocabulary_;
    sizeConfig = vocabSizeConfig_;
  }
  if (!spotter || !rescorer || !vocabulary || tokenTimings.empty()) return std::nullopt;

  WindowCtcLogProbs spot;
  try {
    spot = spotter->spotKeywordsWithLogProbs(windowSamples, *vocabulary, std::nullopt);
  } catch (const std::exception& e) {
    // A failed spotter never fails the window: it keeps its own text.
    logger_.warning("Vocabulary rescoring failed: " + SlidingWindowAsrError::describe(e));
    return std::nullopt;
  }
  if (spot.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  const float cbw = sizeConfig ? sizeConfig->cbw : kDefaultCbw;
  const float minSimilarity = std::max(
      vocabulary->minSimilarity, sizeConfig ? sizeConfig->minSimilarity : kDefaultMinSimilarity);
  VocabularyRescorer::RescoreOutput output =
      rescorer->ctcTokenRescore(text, tokenTimings, spot.logProbs, spot.frameDuration, cbw,
                                kRescoringMarginSeconds, minSimilarity);
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& replacement : output.replacements)
    if (replacement.shouldReplace)
      logger_.debug("  '" + replacement.originalWord + "' → '" +
                    replacement.replacementWord.value_or("") + "'");
  return output;
}

// --- Ending, resetting, recovering.

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  inputSequence_->close();
  {
    std::lock_guard task(taskMu_);
    if (recognizerTask_.joinable()) recognizerTask_.join();
  }
  std::shared_ptr<AsrManager> asr;
  std::vector<int> tokens;
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (taskError_) {
      logger_.error("Recognition task failed: " + [&] {
        try {
          std::rethrow_exception(taskError_);
        } catch (const std::exception& e) {
          return SlidingWindowAsrError::describe(e);
        } catch (...) {
          return std::string("unknown error");
        }
      }());
      std::rethrow_exception(taskError_);
    }
    if (processedChunks_ == 0 && lastWindowError_) {
      logger_.error("All " + std::to_string(failedWindowCount_) +
                    " window(s) failed to process; throwing last error instead of returning an "
                    "empty transcript");
      throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0)
      logger_.warning(std::to_string(failedWindowCount_) +
                      " window(s) failed during streaming; transcript may be missing segments");
    // With a vocabulary the window texts carry the rescored words, which the
    // tokens do not.
    const bool rescored = customVocabulary_ && vocabularyRescorer_;
    if (!rescored && !accumulatedTokens_.empty() && asrManager_) {
      asr = asrManager_;
      tokens = accumulatedTokens_;
    } else {
      text = joined(confirmedTranscript_, volatileTranscript_);
    }
  }
  if (asr) text = asr->convertTokensToText(tokens);
  logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
  return text;
}

void SlidingWindowAsrManager::reset() {
  std::lock_guard lock(mu_);
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  processedChunks_ = 0;
  failedWindowCount_ = 0;
  lastWindowError_.reset();
  startTime_ = clock_.wallNow();
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  lastDecodedWindowEnd_.reset();
  if (asrManager_) decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
  segmentIndex_ = 0;
  lastProcessedFrame_ = 0;
  accumulatedTokens_.clear();
  logger_.info("SlidingWindowAsrManager reset for source: " + caseName(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
  inputSequence_->close();
  {
    std::lock_guard lock(mu_);
    taskStop_.request_stop();
    if (auto updates = updateContinuation_.lock()) updates->close();
    updateContinuation_.reset();
  }
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::shared_ptr<AsrManager> asr;
  {
    std::lock_guard lock(mu_);
    asr = std::move(asrManager_);
    asrManager_.reset();
  }
  if (asr) asr->cleanup();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception& error) {
  logger_.warning("Attempting error recovery for: " + SlidingWindowAsrError::describe(error));
  const auto* ours = dynamic_cast<const SlidingWindowAsrError*>(&error);
  if (!ours) {
    resetDecoderForRecovery();
    return;
  }
  using Case = SlidingWindowAsrError::Case;
  switch (ours->errorCase()) {
    case Case::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      return;
    case Case::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      return;
    case Case::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      return;
    case Case::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      return;
    case Case::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      return;
    case Case::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      return;
    case Case::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      return;
  }
}

// Tokens, texts and buffer stay: the next window starts from a fresh decoder
// state but is still de-duplicated against what was kept.
void SlidingWindowAsrManager::resetDecoderForRecovery() {
  if (!asrManager_) return;
  decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
  logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace aurelo
