/*
 * Turns a recording into speaker turns by running two model stages side by side and then three
 * steps in sequence. The segmentation thread pushes each window into a channel that the embedding
 * thread drains; once both are joined, the caller's thread clusters the embeddings, maps the
 * clusters back onto windows and rebuilds the segments. Models arrive through initialize or
 * prepareModels, and process takes its own copy of them and of the configuration before any thread
 * starts. The file and vector overloads of process wrap their input in a sample source and end in
 * the overload that takes a source. Loading reports its fallback through an observer whose state
 * decides which failure line is logged.
 */
#include "aurelo/diarizer/offline/offline_diarizer_manager.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "aurelo/diarizer/offline/embeddings_export.h"
#include "aurelo/diarizer/offline/label_histogram.h"
#include "aurelo/diarizer/offline/offline_centroids.h"
#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "aurelo/diarizer/offline/offline_embedding_extractor.h"
#include "aurelo/diarizer/offline/offline_reconstruction.h"
#include "aurelo/diarizer/offline/offline_segmentation_processor.h"
#include "aurelo/diarizer/offline/offline_speaker_clustering.h"
#include "aurelo/download/download_error.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/shared/zero_copy_feature_provider.h"
#include "dispatch/channel.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The outcome of one stage thread: its value with its own seconds, or its error.
template <typename T>
struct StageResult {
  // Stays empty when the stage throws, just as `error` stays null when it succeeds. The stage's
  // thread writes these fields and the caller reads them after join(), so they need no lock.
  std::optional<T> value;
  double seconds = 0;
  std::exception_ptr error;
};

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config, AsrModelStore* store)
    : config_(std::move(config)), store_(store) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& directory) const {
  const fs::path folder = directory / "speaker-diarization";
  // symlink_status looks at the link itself, so a dangling link still counts as present and is
  // removed. A missing folder, or a status that cannot be read, returns quietly; remove_all below
  // throws on failure, which prepareModels catches.
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) return;
  fs::remove_all(folder);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<coreml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  // The path is made absolute and its "." and ".." parts are folded textually, so the purge, the
  // load and the log lines below name the same folder.
  const fs::path folder = fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory())).lexically_normal();
  AsrModelStore& store = store_ ? *store_ : HubModelStore::shared();
  if (forceRedownload) {
    // Removing what cannot be fetched again would leave no models at all.
    if (store.offlineMode()) {
      logger_.warning("Failed to purge diarizer cache during forced reload: offline mode; the cached models are kept");
    } else {
      // A failed purge is not fatal: the load below still runs on whatever is left in the folder.
      try {
        purgeDiarizerRepo(folder);
      } catch (const std::exception& e) {
        logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
      }
    }
  }
  // The load finishes before models_ is assigned, so a throw here leaves the earlier models
  // installed, even on a forced reload.
  const FallbackLoad load = loadReportingFallback(folder, configuration, store);
  models_ = load.models;
  logger_.info("Offline diarizer models initialized");
  // Runs after the models are installed and turns standard exceptions into debug lines, so a model
  // that fails on silence does not make prepareModels fail.
  prewarmModelsIfNeeded(load.models);
  if (!load.fellBack)
    logger_.info("Offline diarizer models loaded from " + folder.string());
  else
    logger_.info("Fallback download + compile completed in " +
                 foundation::formatFixed(load.models.compilationDuration, 2) + "s at " + folder.string());
}

// The fallback is the cache's repair rule inside the load: a model the
// executor cannot open is fetched afresh once. Its steps are reported here.
OfflineDiarizerManager::FallbackLoad OfflineDiarizerManager::loadReportingFallback(
    const fs::path& folder, const std::optional<coreml::MLModelConfiguration>& configuration,
    AsrModelStore& store) const {
  // Moves from none to running when a fresh fetch starts, and to abandoned when the old cache
  // could not be moved aside. The catch block below picks its message from this state, and a
  // successful load reports fellBack for anything but none.
  enum class Fallback { none, running, abandoned } fallback = Fallback::none;
  const ModelFolderRepair::Observer observer{
      .refetching =
          [&](const std::exception_ptr& firstError) {
            // Reports the first refetch alone, so repeated calls during one load add no second
            // pair of lines.
            if (fallback != Fallback::none) return;
            fallback = Fallback::running;
            logger_.error("Initial offline diarizer model load failed: " + describe(firstError));
            logger_.info("Attempting fallback download and compilation");
          },
      .keptAfterFailedMove =
          [&](const std::string& moveError) {
            fallback = Fallback::abandoned;
            logger_.warning("Failed to remove cached diarizer repo before fallback: " + moveError);
          }};
  try {
    // The observer's lambdas capture `fallback` by reference, so the state is up to date as soon
    // as load returns or throws.
    OfflineDiarizerModels models = OfflineDiarizerModels::load(folder, configuration, {}, &store, &observer);
    return {std::move(models), fallback != Fallback::none};
  } catch (const std::exception& e) {
    // A load that fails without a refetch logs the initial error here; one that fails after a
    // refetch had the initial error logged by the observer and logs the fallback error instead. An
    // abandoned fallback logs neither, because the observer has already told both the first error
    // and the failed move.
    if (fallback == Fallback::none) logger_.error("Initial offline diarizer model load failed: " + describe(e));
    if (fallback == Fallback::running) logger_.error("Fallback offline diarizer model load failed: " + describe(e));
    throw;
  }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  const int64_t samples = config_.samplesPerWindow();
  auto start = Clock::now();
  // Each model path has its own try block, so a segmentation model that rejects the input does not
  // keep the embedding models from being warmed.
  try {
    auto silence = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 1, samples},
                                                          coreml::MLMultiArrayDataType::float32);
    models.segmentationModel->prediction(
        ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::featureValue(silence)}}));
    logger_.debug("Segmentation model prewarmed in " + foundation::formatFixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
  }
  start = Clock::now();
  try {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // The smallest segmentation the extractor can be given: one chunk with one frame and one
    // speaker at full weight, so the silent window goes through as if that speaker held all of it.
    SegmentationOutput one;
    one.logProbs = {FrameMatrix(1, 1, 0.0f)};
    one.speakerWeights = {FrameMatrix(1, 1, 1.0f)};
    one.numChunks = one.numFrames = one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    // The single frame spans the whole window. The floor of 0.001 keeps the duration above zero
    // for any configured window length.
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(samples), 0.0f), one);
    logger_.debug("Embedding stack prewarmed in " + foundation::formatFixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& e) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
  }
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile, const ProgressCallback& progress,
                                                  std::stop_token stop) {
  // Conversion comes before the try block because there is no source to clean up if it throws. It
  // also comes before the configuration is validated, so an invalid configuration is reported
  // after the file has been converted.
  auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(audioFile, int(config_.segmentation.sampleRate));
  try {
    DiarizationResult result = process(source, loadDuration, progress, stop);
    source.cleanup();
    return result;
  } catch (...) {
    // The same cleanup as on success, so errors and cancellation also remove the disk-backed
    // samples before the exception goes on.
    source.cleanup();
    throw;
  }
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progress,
                                                  std::stop_token stop) {
  // The source takes over the samples and lives on this stack frame. That is long enough, because
  // the pipeline joins its threads before it returns or throws.
  const ArrayAudioSampleSource source(std::move(audio));
  return process(source, 0, progress, stop);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progress, std::stop_token stop) {
  const OfflineDiarizerConfig config = config_;
  config.validate();
  // The checks run from the configuration to the samples to the models, so bad input is refused
  // before a model load that may need the network.
  requireFiniteSource(audioSource, &OfflineDiarizationError::processingFailed);
  if (!models_) prepareModels();
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const OfflineDiarizerModels models = *models_;
  // The clock starts after the checks and any model loading, so neither is counted as
  // post-processing time.
  const auto pipelineStart = Clock::now();
  const int64_t step = config.samplesPerStep();
  // Rounds up to whole steps: 25 s at 16 kHz with a 2 s step gives (400000 + 31999) / 32000 = 13.
  // An empty source would give 0 and is raised to 1.
  const int64_t total = std::max<int64_t>(1, (audioSource.sampleCount() + step - 1) / step);

  // Both stages stop when the caller's token does, or when the other fails.
  std::stop_source stages;
  // Runs at once if the caller had already asked to stop. Being declared after `stages`, it is
  // destroyed first and cannot fire on a dead stop source.
  const std::stop_callback forward(stop, [&stages] { stages.request_stop(); });
  dispatch::Channel<SegmentationChunk> stream;
  StageResult<SegmentationOutput> segmentation;
  StageResult<std::vector<TimedEmbedding>> embeddings;
  std::thread segmentationThread([&] {
    const auto start = Clock::now();
    try {
      OfflineSegmentationProcessor processor;
      auto handler = [&](const SegmentationChunk& chunk) {
        if (progress) progress(chunk.chunkIndex + 1, total);
        // send() is refused once the embedding thread has closed the channel, and segmentation is
        // then told to stop rather than work through the rest of the recording.
        return stream.send(chunk) ? SegmentationChunkContinuation::proceed : SegmentationChunkContinuation::stop;
      };
      segmentation.value = processor.process(audioSource, *models.segmentationModel, config, handler,
                                             stages.get_token(), false);
      stream.close();
    } catch (...) {
      segmentation.error = std::current_exception();
      // Hands the error to the consumer as well, so the extractor is not left waiting for windows
      // that will not come.
      stream.fail(segmentation.error);
    }
    segmentation.seconds = secondsSince(start);
  });
  std::thread embeddingThread([&] {
    const auto start = Clock::now();
    try {
      const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
      embeddings.value = extractor.extractEmbeddings(audioSource, stream, stages.get_token());
    } catch (...) {
      embeddings.error = std::current_exception();
    }
    // The consumer is gone: segmentation's next chunk is refused, so it stops handing them on.
    stream.close();
    embeddings.seconds = secondsSince(start);
  });
  segmentationThread.join();
  // Segmentation is joined first, so its failure can cancel an extractor still busy with windows
  // it already received. The opposite case needs no request here, because the embedding thread
  // closes the channel itself.
  if (segmentation.error) stages.request_stop();
  embeddingThread.join();
  // Segmentation's error goes first, since the embedding thread may merely have failed in turn.
  // Past these two checks both values are set, because each stage stores either a value or an
  // error.
  if (segmentation.error) std::rethrow_exception(segmentation.error);
  if (embeddings.error) std::rethrow_exception(embeddings.error);

  const std::vector<TimedEmbedding>& timed = *embeddings.value;
  logger_.debug("Segmentation completed in " + foundation::formatDouble(segmentation.seconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(timed.size()) + " vectors in " +
                foundation::formatDouble(embeddings.seconds) + "s (async)");
  if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

  const auto clusteringStart = Clock::now();
  const SpeakerClustering clustering = clusterSpeakers(timed, config, models.pldaPsi, logger_);
  const auto chunkAssignments = OfflineCentroids::buildChunkAssignments(
      *segmentation.value, timed, clustering.assignments, int64_t(clustering.centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (!clustering.assignments.empty())
    logger_.debug("Clustering completed in " + foundation::formatDouble(clusteringSeconds) + "s with " +
                  std::to_string(clustering.centroids.size()) + " centroids (assignment histogram: " +
                  histogramText(labelCounts(clustering.assignments)) + ")");
  else
    logger_.debug("Clustering completed in " + foundation::formatDouble(clusteringSeconds) + "s with no assignments");

  // An empty function tells the reconstruction that spans cannot be embedded again. The extractor
  // is declared outside the block because the lambda refers to it and is called later, in
  // buildSegments.
  SpanEmbedder spanEmbedder;
  std::optional<OfflineEmbeddingExtractor> spanExtractor;
  if (config.zeroVoteReembed.enabled && !clustering.centroids.empty()) {
    spanExtractor.emplace(models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi),
                          config);
    spanEmbedder = [&](double start, double end) -> std::optional<std::vector<float>> {
      try {
        return spanExtractor->embedSpan(audioSource, start, end);
      } catch (const std::exception&) {
        return std::nullopt;  // the reconstruction keeps the tie-break and says so
      }
    };
  }
  const OfflineReconstruction reconstruction(config);
  DiarizationResult result;
  result.segments = reconstruction.buildSegments(*segmentation.value, chunkAssignments, clustering.centroids, spanEmbedder);
  result.speakerDatabase = reconstruction.buildSpeakerDatabase(result.segments);
  // Written after the reconstruction but before the return, so a failed write discards a finished
  // result and fails the run.
  if (config.exportSettings.embeddingsPath)
    exportEmbeddings(timed, clustering.assignments, *config.exportSettings.embeddingsPath, logger_);
  if (config.exposeChunkEmbeddings)
    result.chunkEmbeddings = OfflineCentroids::buildPublicChunkEmbeddings(timed, clustering.assignments, logger_);

  const double elapsed = secondsSince(pipelineStart);
  // The stages overlap in time, so their sum can exceed the elapsed time: 8 s and 9 s side by side
  // plus 1 s of clustering in a run of 11 s gives -7, which becomes 0. The negated comparison also
  // catches a value that is not a number.
  double post = elapsed - segmentation.seconds - embeddings.seconds - clusteringSeconds;
  if (!(post >= 0)) post = 0;
  result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentation.seconds,
                                   embeddings.seconds, clusteringSeconds, post);
  return result;
}

}  // namespace aurelo
