/*
 * Turns a complete recording into speaker probabilities by running a fixed-size model over
 * overlapping windows and joining the results. Audio at 16 kHz becomes one mel matrix, which
 * stitchedPredictions slices; the joined probabilities then go into a timeline. The path overload
 * reads the file and hands on to the span overload, and both loading initializers hand on to the
 * one that stores the model. That storing step and the span overload take the same mutex, so a
 * model must be set before processing and cannot be swapped during it.
 */
#include "aurelo/diarizer/sortformer/offline/offline_sortformer_diarizer.h"

#include <algorithm>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "aurelo/diarizer/sortformer/sortformer_mel_spectrogram.h"
#include "aurelo/shared/finite_samples.h"

namespace aurelo::sortformer {
namespace {

constexpr std::int64_t K = OfflineSortformerConfig::numSpeakers;
constexpr std::int64_t F = OfflineSortformerConfig::melFeatures;

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultConfig(K, OfflineSortformerConfig::frameDurationSeconds()))),
      logger_("OfflineSortformerDiarizer"),
      melSpectrogram_(sortformerMelSpectrogram()) {}

bool OfflineSortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits) {
  // The load finishes before the lock is taken, so a failed load leaves the earlier model in place
  // and a running call does not hold it up.
  initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                                          const ProgressHandler& progressHandler, AsrModelStore* store) {
  initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler, store));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
  std::lock_guard guard(lock_);
  models_ = std::move(models);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL) {
  const std::vector<float> audio =
      AudioConverter(static_cast<double>(OfflineSortformerConfig::sampleRate), false).resampleAudioFile(audioFileURL);
  // No lock may be held here: the mutex is not recursive and the span overload locks it.
  return processComplete(audio, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  requireFiniteSamples(samples, &SortformerError::preprocessorFailed);
  const auto rate = static_cast<double>(OfflineSortformerConfig::sampleRate);
  std::vector<float> audio(samples.begin(), samples.end());
  if (sourceSampleRate && *sourceSampleRate != rate && !audio.empty()) {
    audio = AudioConverter(rate, false).resampleWithAVAudio(audio, *sourceSampleRate, rate);
  }
  // Checked after the conversion, so it covers empty input as well as a conversion that yields
  // nothing.
  if (audio.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
  const FlatMelResult mel = melSpectrogram_.computeFlatTransposed(audio, 0, PaddingMode::center);
  if (mel.melLength < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);
  return std::make_shared<DiarizerTimeline>(stitchedPredictions(*models_, mel.mel, mel.melLength), timelineConfig_, true);
}

// Windows of W output frames, each starting s (W - overlap) mel frames after
// the one before; each is matched to what the windows before produced over
// the frames they share, then written or averaged in.
std::vector<float> OfflineSortformerDiarizer::stitchedPredictions(const OfflineSortformerModels& models,
                                                                  const std::vector<float>& features,
                                                                  std::int64_t T) const {
  constexpr std::int64_t W = OfflineSortformerConfig::windowOutputFrames;
  constexpr std::int64_t s = OfflineSortformerConfig::subsamplingFactor;
  constexpr std::int64_t M = W * s;
  // With the default 100 shared frames the hop is 8 * 284 = 2272 mel frames, or 22.72 s. Clamping
  // to 383 keeps the hop at 8 or more, so the loop moves forward.
  const std::int64_t overlap = std::clamp<std::int64_t>(config_.overlapOutputFrames, 0, W - 1);
  const std::int64_t hop = s * (W - overlap);
  // Rounded up, so a last partial group of mel frames still gets an output frame: 18,001 mel
  // frames give 2251.
  const std::int64_t N = (T + s - 1) / s;
  std::vector<float> stitched(static_cast<size_t>(N * K), 0.0f);
  std::vector<bool> filled(static_cast<size_t>(N), false);
  std::int64_t windows = 0;
  for (std::int64_t m = 0;; m += hop) {
    const std::int64_t remaining = T - m;
    const std::int64_t E = std::min(remaining, M);
    const std::vector<float> p =
        models.runOffline(std::span<const float>(features).subspan(static_cast<size_t>(m * F), static_cast<size_t>(E * F)), E);
    const std::int64_t V = std::min((E + s - 1) / s, W);
    // Exact, since the hop is a multiple of 8: a window's first row falls on a row of the stitched
    // result.
    const std::int64_t h = m / s;
    // A model whose output is short of the window's frames would be read past its end.
    const std::int64_t used = std::min(V, N - h);
    if (static_cast<std::int64_t>(p.size()) < used * K) {
      throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(p.size()) + " values, fewer than " +
                                             std::to_string(used * K) + " for " + std::to_string(used) + " frames");
    }
    // perm[j] is the result column that window column j goes to; the first window keeps the
    // identity and so sets the speaker order.
    std::vector<std::int64_t> perm(K);
    for (std::int64_t j = 0; j < K; ++j) perm[static_cast<size_t>(j)] = j;
    // A short last window can hold fewer rows than the overlap, so the comparison stops at what
    // exists on both sides.
    const std::int64_t shared = std::min({N - h, V, overlap});
    if (windows > 0 && overlap > 0 && shared > 0) {
      perm = SortformerSpeakerStitcher::alignment(
          std::span<const float>(stitched).subspan(static_cast<size_t>(h * K), static_cast<size_t>(shared * K)),
          std::span<const float>(p).first(static_cast<size_t>(shared * K)), shared, K);
    }
    for (std::int64_t i = 0; i < used; ++i) {
      const std::int64_t g = h + i;
      for (std::int64_t j = 0; j < K; ++j) {
        float& target = stitched[static_cast<size_t>(g * K + perm[static_cast<size_t>(j)])];
        const float value = p[static_cast<size_t>(i * K + j)];
        // With an overlap above half a window a frame may be met three times; the halving then
        // weights the windows 1/4, 1/4, 1/2.
        target = filled[static_cast<size_t>(g)] ? (target + value) * 0.5f : value;
      }
      // Set only after all four columns, or columns 1 to 3 of a new frame would be averaged with
      // the initial zeros.
      filled[static_cast<size_t>(g)] = true;
    }
    ++windows;
    // Stop once this window has reached the end or the next would start past it. For 18,001 mel
    // frames the eighth window starts at 15,904 and holds the last 2,097.
    if (remaining < M || m + hop >= T) break;
  }
  logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(N) + " frames");
  return stitched;
}

}  // namespace aurelo::sortformer
