#pragma once
// SlidingWindowAsrManager: text while the audio is still arriving. Live PCM
// buffers are cut into overlapping windows (SlidingWindowAsrConfig), each
// decoded by an inner AsrManager with one TDT decoder state carried from
// window to window; the tokens a window repeats from the earlier ones are
// dropped, and one SlidingWindowTranscriptionUpdate is published per window.
//
//   SlidingWindowAsrManager live(config);
//   live.loadModels(models);                 // the shared bundle
//   live.startStreaming(AudioSource::microphone);
//   auto updates = live.transcriptionUpdates();
//   live.streamAudio(std::move(buffer));     // per captured buffer, any thread
//   ... updates->receive() ...
//   live.cancel();                           // or finish() for the whole text
//
// Two texts are kept: the confirmed text (windows up to the last confident
// one with enough audio behind it) and the volatile text (every window
// since, not yet final). A confirmed window is first rescored against the
// custom vocabulary when one is configured.
//
// Threads: an actor. Every public operation may be called from any thread;
// streamAudio() never waits for the recogniser. A recognition thread of its
// own reads the input and decodes; the state lock is never held across a
// decode, so cancel(), reset(), finish() and transcriptionUpdates() run
// while a window is being decoded (the rest of that window then sees what
// they changed). Updates go out on an unbounded channel, so a slow reader
// never holds up decoding.
//
// A buffer that cannot be converted, or that holds samples that are not
// finite numbers, is logged as an audio buffer error and dropped whole; the
// stream goes on with the next one.
//
// Lifetime: the destructor cancels and waits for the recognition thread,
// which stops at its next cancellation check.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_config.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_error.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_transcription_update.h"
#include "aurelo/asr/parakeet/sliding_window/window_vocabulary_rescoring.h"
#include "aurelo/asr/parakeet/tdt_decoder_state.h"
#include "aurelo/asr/vocabulary/context_biasing_constants.h"
#include "aurelo/asr/vocabulary/custom_vocabulary.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/shared/app_logger.h"
#include "dispatch/channel.h"
#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class SlidingWindowAsrManager {
 public:
  using Updates = dispatch::Channel<SlidingWindowTranscriptionUpdate>;
  using RescorerFactory = std::function<std::shared_ptr<WindowVocabularyRescorer>()>;

  // `clock` stamps the updates and times the windows; it must outlive the recogniser.
  explicit SlidingWindowAsrManager(
      SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults(),
      dispatch::Clock& clock = dispatch::systemClock());
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;

  // Rescores every confirmed window against `vocabulary`. The vocabulary
  // and spotter are kept first; an error of `createRescorer` passes on and
  // leaves them without a rescorer (so nothing is rescored).
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                   std::shared_ptr<WindowKeywordSpotter> ctcSpotter,
                                   const RescorerFactory& createRescorer);
  // The same with the CTC models: a keyword spotter over `ctcModels` and a
  // VocabularyRescorer (`config`, else Config::defaults()) whose tokenizer is
  // read from the models' variant's cache folder. A tokenizer that does not
  // load passes its error on and leaves no rescorer.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);

  // Fetches (when missing) and loads the v3 int8 models from `to`, or from
  // the default models folder, through `store` (default: the model hub).
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  // Installs `models` on a new inner recogniser, which replaces any earlier one.
  void loadModels(AsrModels models);

  // Starts the recognition thread on the input. Throws invalidConfiguration,
  // ASRError::notInitialized without models, and streamAlreadyExists while
  // an earlier stream is still being recognised (one reader per input; a
  // cancelled one is waited for instead).
  void startStreaming(AudioSource source = AudioSource::microphone);
  // Hands one buffer to the input without waiting; dropped once the input
  // has ended (finish() or cancel()).
  void streamAudio(audio::PCMBuffer buffer);
  // A new update channel. The previous one is closed (its reader sees the
  // end); a channel whose reader lets go of it receives nothing more, and
  // never takes updates away from a newer one.
  std::shared_ptr<Updates> transcriptionUpdates();

  // Ends the input, waits until the remaining audio is decoded and returns
  // the whole transcript. Throws the last window's modelProcessingFailed when
  // every window failed. The update channel stays open.
  std::string finish();
  // Forgets positions, texts, tokens and counters; streaming goes on.
  void reset();
  // cancel(), then releases the inner recogniser's models.
  void cleanup();
  // Ends the input and the update channel and stops decoding without
  // waiting; windows still to come are skipped.
  void cancel();

 private:
  void recognitionLoop(std::stop_token stop);
  void appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token stop);
  void flushRemaining(std::stop_token stop);
  // One window decoded: its tokens after the seam with the earlier ones,
  // their frames in the window and in the stream, and the recogniser that
  // decoded it.
  struct DecodedWindow {
    dispatch::SteadyTime started;
    std::shared_ptr<AsrManager> asr;
    std::vector<int> tokens, frames, streamFrames;
    std::vector<float> confidences;
    double processingTime = 0;
  };

  void processWindow(const std::vector<float>& window, std::int64_t windowStartSample,
                     bool isLastChunk, std::stop_token stop);
  std::optional<DecodedWindow> decodeWindow(const std::vector<float>& window,
                                            std::int64_t windowStartSample, bool isLastChunk,
                                            std::stop_token stop);
  ASRResult windowResult(const DecodedWindow& decoded, size_t windowSamples) const;
  bool recordWindow(const DecodedWindow& decoded, const ASRResult& result);
  void rescoreWindow(const DecodedWindow& decoded, const std::vector<float>& window,
                     ASRResult& result);
  void updateTranscriptionState(const ASRResult& result, bool shouldConfirm) REQUIRES(mu_);
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
      const std::string& text, const std::vector<TokenTiming>& tokenTimings,
      const std::vector<float>& windowSamples);
  void attemptErrorRecovery(const std::exception& error) REQUIRES(mu_);
  void resetDecoderForRecovery() REQUIRES(mu_);
  std::optional<int> firstFrameToDecode(const TdtDecoderState& state,
                                        std::int64_t windowStartSample) const REQUIRES(mu_);
  static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames,
                                                 std::int64_t windowStartSample);

  // The window [start, end) of the stream taken from the buffer, or none
  // when those samples are not all held.
  std::optional<std::vector<float>> windowSamplesFrom(std::int64_t start, std::int64_t end) const
      REQUIRES(mu_);
  void trimBuffer() REQUIRES(mu_);
  std::int64_t totalSamples() const REQUIRES(mu_);

  const AppLogger logger_{"SlidingWindowASR"};
  const AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  dispatch::Clock& clock_;
  // The input stays the same for the recogniser's life: once ended, it stays ended.
  const std::shared_ptr<dispatch::Channel<audio::PCMBuffer>> inputSequence_ =
      std::make_shared<dispatch::Channel<audio::PCMBuffer>>();

  mutable std::mutex mu_;
  // Held weakly: a reader that lets its channel go ends it.
  std::weak_ptr<Updates> updateContinuation_ GUARDED_BY(mu_);
  std::shared_ptr<AsrManager> asrManager_ GUARDED_BY(mu_);
  AudioSource audioSource_ GUARDED_BY(mu_) = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_ GUARDED_BY(mu_);
  std::int64_t segmentIndex_ GUARDED_BY(mu_) = 0;
  std::int64_t lastProcessedFrame_ GUARDED_BY(mu_) = 0;
  std::vector<int> accumulatedTokens_ GUARDED_BY(mu_);
  std::vector<float> sampleBuffer_ GUARDED_BY(mu_);
  std::int64_t bufferStartIndex_ GUARDED_BY(mu_) = 0;
  std::int64_t nextWindowCenterStart_ GUARDED_BY(mu_) = 0;
  // Where the last decoded window ended (stream-absolute sample).
  std::optional<std::int64_t> lastDecodedWindowEnd_ GUARDED_BY(mu_);
  std::string volatileTranscript_ GUARDED_BY(mu_);
  std::string confirmedTranscript_ GUARDED_BY(mu_);
  std::optional<dispatch::SystemTime> startTime_ GUARDED_BY(mu_);
  std::int64_t processedChunks_ GUARDED_BY(mu_) = 0;
  std::int64_t failedWindowCount_ GUARDED_BY(mu_) = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_ GUARDED_BY(mu_);
  std::optional<CustomVocabularyContext> customVocabulary_ GUARDED_BY(mu_);
  std::shared_ptr<WindowKeywordSpotter> ctcSpotter_ GUARDED_BY(mu_);
  std::shared_ptr<WindowVocabularyRescorer> vocabularyRescorer_ GUARDED_BY(mu_);
  std::optional<VocabSizeConfig> vocabSizeConfig_ GUARDED_BY(mu_);

  // Whether the recognition thread still reads the input, how to stop it,
  // and the error it ended with.
  bool taskRunning_ GUARDED_BY(mu_) = false;
  std::stop_source taskStop_ GUARDED_BY(mu_);
  std::exception_ptr taskError_ GUARDED_BY(mu_);
  // The recognition thread. taskMu_ is taken before mu_, never while it is
  // held; finish() holds it while it waits, so only operations that start or
  // wait for the thread queue behind a finish.
  std::mutex taskMu_;
  std::thread recognizerTask_ GUARDED_BY(taskMu_);
};

}  // namespace aurelo
