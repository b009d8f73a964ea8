/*
 * Holds the installed speech models and directs samples, buffers and files to either in-memory or
 * disk-backed transcription. The models sit behind a mutex and are read as a snapshot, so they can
 * be replaced or removed while other threads read them. Audio longer than one window runs inside a
 * progress session, which is finished or failed along with the call. Long files go through a
 * temporary disk-backed source, whose file is deleted on success and on error alike.
 */
#include "aurelo/asr/parakeet/asr_manager.h"

#include <cmath>
#include <limits>

#include "audio/audio_file.h"
#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/shared/sentence_piece_text.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/shared/ml_array_cache.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

// Deletes a disk-backed source's file however the transcription ends.
struct SourceCleanup {
  // Only a reference is kept, so the source must be declared before this guard; locals are
  // destroyed in reverse order, and cleanup then still finds it alive.
  const DiskBackedAudioSampleSource& source;
  ~SourceCleanup() { source.cleanup(); }
};

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)), audioConverter_(std::nullopt, false) {
  if (models) install(std::move(*models));
  // Done before returning rather than in the background: both are quick,
  // and nothing then races the first transcription.
  sharedMLArrayCache().prewarm({{{1, kWindowSamples}, coreml::MLMultiArrayDataType::float32},
                                {{1}, coreml::MLMultiArrayDataType::int32},
                                {{2, 1, 640}, coreml::MLMultiArrayDataType::float32}});
  progressEmitter_.ensureSession();
}

// Gives 2 for the other versions and also while no bundle is installed.
int AsrManager::decoderLayerCount() const {
  Installed models = installed();
  return models.bundle && models.bundle->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::shared_ptr<ProgressEmitter::Stream> AsrManager::transcriptionProgressStream() {
  return progressEmitter_.ensureSession();
}

// The separate encoder is required only when a bundle other than tdtCtc110m is installed. The
// decoder, joint and preprocessor are needed in all cases, so the answer is false after cleanup.
bool AsrManager::isAvailable() const {
  Installed models = installed();
  if (!models.decoder || !models.joint) return false;
  if (models.bundle && models.bundle->version != AsrModelVersion::tdtCtc110m)
    return models.preprocessor && models.encoder;
  return models.preprocessor != nullptr;
}

// Returns a copy so that the lock is held only briefly. The copy shares ownership of the bundle
// and vocabulary, which keeps them alive if another thread swaps the models meanwhile.
AsrManager::Installed AsrManager::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

void AsrManager::install(AsrModels models) {
  Installed next{.preprocessor = models.preprocessor,
                 .encoder = models.encoder,
                 .decoder = models.decoder,
                 .joint = models.joint,
                 .vocabulary = std::make_shared<const Vocabulary>(models.vocabulary)};
  // The move comes last because the fields above are copied out of models. All of this is done
  // before locking, so readers wait only for the final assignment.
  next.bundle = std::make_shared<const AsrModels>(std::move(models));
  std::lock_guard lock(mu_);
  installed_ = std::move(next);
}

void AsrManager::loadModels(AsrModels models) {
  logger_.info("Loading AsrManager with provided models");
  install(std::move(models));
  logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::cleanup() {
  {
    std::lock_guard lock(mu_);
    // The vocabulary is kept on purpose of convertTokensToText, which can still turn ids into text
    // after the models are gone.
    installed_ = Installed{.vocabulary = installed_.vocabulary};
  }
  reset();
  logger_.info("AsrManager resources cleaned up");
}

// Empties the shared array cache only; the installed models stay in place.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// The shortest accepted audio is 0.3 seconds, which is 4800 samples at 16000 Hz.
int AsrManager::minimumSamples() const { return int(double(config_.sampleRate) * 0.3); }

template <typename Work>
ASRResult AsrManager::withProgressSession(std::ptrdiff_t sampleCount, Work&& work) {
  // Audio of up to one window, the limit included, does not touch the session, so its errors reach
  // the caller but not the progress stream.
  if (sampleCount <= kWindowSamples) return work();
  progressEmitter_.ensureSession();
  try {
    ASRResult result = work();
    progressEmitter_.finishSession();
    return result;
  } catch (...) {
    // Those reading the stream learn of the failure here, and the rethrow gives the caller the
    // same exception.
    progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  return withProgressSession(std::ptrdiff_t(samples.size()), [&] {
    return transcribeWithState(samples, decoderState, language, stop);
  });
}

ASRResult AsrManager::transcribe(const audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  // Opened once for its length and its samples both: a FIFO or a pipe
  // gives its bytes to one reader only.
  audio::AudioFile file(url);
  if (config_.streamingEnabled) {
    double rate = file.processingFormat().sampleRate;
    // Scales the length to the target rate: 26,460,000 frames at 44100 Hz are 600 seconds, or
    // about 9,600,000 samples at 16000 Hz. Written as !(rate > 0), the check below also catches a
    // NaN rate, which rate <= 0 would let through.
    double estimate = std::ceil(double(config_.sampleRate) / rate * double(file.length()));
    // A header with no rate, or a length that cannot be estimated, would
    // otherwise decide the path on a meaningless number.
    if (!(rate > 0) || !std::isfinite(estimate) ||
        estimate > double(std::numeric_limits<int64_t>::max()))
      throw ASRError::fileAccessFailed(url, "The file reports no usable sample rate or length.");
    // Only an estimate above the threshold goes to disk; an equal one stays in memory. The
    // disk-backed path is not given decoderState, so the caller's stays as it was.
    if (estimate > double(config_.streamingThreshold)) return transcribeDiskBacked(std::move(file), language, stop);
  }
  return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language, std::stop_token stop) {
  return transcribeDiskBacked(
      [&] { return AudioSourceFactory().makeDiskBackedSource(url, int(config_.sampleRate)); }, language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(audio::AudioFile file, std::optional<Language> language,
                                           std::stop_token stop) {
  // The lambda moves the open file away, so it can be called only once.
  return transcribeDiskBacked(
      [&] { return AudioSourceFactory().makeDiskBackedSource(std::move(file), int(config_.sampleRate)); }, language,
      stop);
}

template <typename MakeSource>
ASRResult AsrManager::transcribeDiskBacked(const MakeSource& makeSource, std::optional<Language> language,
                                           std::stop_token stop) {
  // Checked before makeSource runs, so a manager without models creates no file on disk. The clock
  // starts before the conversion, which is therefore part of the measured time.
  if (!isAvailable()) throw ASRError::notInitialized();
  auto startTime = std::chrono::steady_clock::now();
  DiskBackedSourceResult made = makeSource();
  SourceCleanup cleanup{made.source};
  std::ptrdiff_t n = made.source.sampleCount();
  // The guard already exists at this point, so a recording that is too short, or one refused by
  // the next check, still has its file deleted.
  if (n < minimumSamples()) throw ASRError::invalidAudioData();
  requireFiniteSource(made.source, &ASRError::processingFailed);
  return withProgressSession(
      n, [&] { return transcribeChunked(made.source, startTime, language, stop); });
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  if (tokenIds.empty()) return "";
  // One snapshot serves the whole loop, so all ids are looked up in the same vocabulary even if
  // the models are swapped meanwhile.
  std::shared_ptr<const Vocabulary> vocabulary = installed().vocabulary;
  std::string joined;
  for (int id : tokenIds) {
    auto entry = vocabulary->find(id);
    // An id without an entry adds nothing and raises no error.
    if (entry != vocabulary->end()) joined += entry->second;
  }
  // Word boundaries are handled on the joined string, since a word may be spread over several
  // pieces. The trim then removes blanks left at either end.
  return foundation::trimmingWhitespace(spacedWordBoundaries(joined));
}

}  // namespace aurelo
