#pragma once
// ChunkProcessor: recognition of audio longer than one model window. The
// audio is cut into overlapping chunks, every chunk is decoded on its own
// (fresh decoder state, one chunk per model window) by a pool of workers
// running in parallel, and the chunk token lists are joined at their seams
// by ChunkMerger into one ASRResult.
//
// Units: samples at 16 kHz; one encoder frame is 1,280 samples (80 ms).
//
// A ChunkProcessor is a plain value built for one transcription. It holds a
// reference to the sample source, which the caller owns and keeps alive
// (and cleans up) until process() has returned or thrown. Its const
// operations may run on any thread; one process() call runs its dispatcher
// in the calling thread and its chunk decodes on worker threads of its own,
// all of which have ended when it returns or throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/chunk_merging.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/language.h"

namespace aurelo {

// The arguments of one window decode, as the recogniser's pipeline takes them.
struct ChunkInference {
  std::vector<float> samples;         // the samples read, zero-padded to the model window
  std::ptrdiff_t originalLength = 0;  // samples read, before padding
  int actualAudioFrames = 0;          // encoder frames to decode
  int contextFrameAdjustment = 0;     // leading context frames the decoder skips
  bool isLastChunk = false;
  int globalFrameOffset = 0;  // encoder frame of the window's first sample
  std::optional<Language> language;
  std::optional<int> emitTokensAfterGlobalFrame;
  std::optional<int> initialTimeIndexOverride;
  friend bool operator==(const ChunkInference&, const ChunkInference&) = default;
};

// What the chunked paths ask of the recogniser. The recogniser front door
// adapts itself to it (see chunk_recogniser.h); tests script it.
//
// decodeChunk runs on worker threads, several at once but never two at once
// for the same worker; everything else is called from the transcribing
// thread only.
class ChunkRecogniser {
 public:
  virtual ~ChunkRecogniser() = default;

  // Number of workers (at least 1) that may decode at the same time.
  virtual size_t poolSize() const = 0;
  // Decodes one window on worker `worker` with a fresh decoder state and
  // gives its tokens in decoder order, timestamps as global frames. Should
  // throw dispatch::CancellationError soon after `stop` is requested.
  virtual TokenList decodeChunk(size_t worker, const ChunkInference& inference,
                                std::stop_token stop) = 0;

  virtual const Vocabulary& vocabulary() const = 0;
  virtual std::string convertTokensToText(const std::vector<int>& ids) const = 0;
  virtual std::vector<TokenTiming> createTokenTimings(
      const std::vector<int>& ids, const std::vector<int>& timestamps,
      const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const = 0;
  virtual float calculateConfidence(size_t tokenCount, bool isEmpty,
                                    const std::vector<float>& tokenConfidences) const = 0;
};

// The recogniser's settings and model facts that choose the chunking.
struct ChunkingSettings {
  bool melChunkContext = true;
  bool dualDecodeArbitration = false;
  std::optional<AsrModelVersion> modelVersion;  // of the loaded models, absent without models
};

// Awaited in chunk order with the fraction of the audio dispatched so far.
using ChunkProgressHandler = std::function<void(double fraction)>;

struct ChunkProcessor {
  // The first sample of a chunk's own span, and whether decoding may begin
  // a little before it.
  struct ChunkStartDecision {
    std::ptrdiff_t start = 0;
    bool useWarmupPrefix = false;
    friend bool operator==(const ChunkStartDecision&, const ChunkStartDecision&) = default;
  };

  struct ChunkLayout {
    std::ptrdiff_t chunkSamples = 0;
    std::ptrdiff_t strideSamples = 0;
    std::ptrdiff_t melContextSamples = 0;
    std::ptrdiff_t warmupPrefixSamples = 0;
    friend bool operator==(const ChunkLayout&, const ChunkLayout&) = default;
  };

  using Clock = std::chrono::steady_clock;

  static constexpr std::ptrdiff_t kMaxModelSamples = 240'000;
  static constexpr std::ptrdiff_t kFrameSamples = 1'280;

  const AudioSampleSource& sampleSource;
  std::ptrdiff_t totalSamples = 0;
  std::int64_t sampleRate = 16'000;  // Hz of the samples: the base of the result's duration
  AppLogger logger{"ChunkProcessor"};
  double overlapSeconds = 2.0;
  std::ptrdiff_t melContextSamples =
      1'280;  // left context of every chunk but the first, with mel context on
  int noMelWarmupPrefixFrames = 0;  // warm-up prefix without mel context, v3 models only

  // Transcribes the whole audio: chunks in parallel on the recogniser's
  // workers, merged in chunk order whatever order they finish in. The first
  // failure (of a read, a decode, the progress handler, or cancellation
  // through `stop`) stops the other workers, waits for all of them and is
  // thrown; a worker's first error is the one reported.
  ASRResult process(ChunkRecogniser& recogniser, const ChunkingSettings& settings,
                    Clock::time_point startTime, const ChunkProgressHandler& progressHandler,
                    std::optional<Language> language, std::stop_token stop = {}) const;

  // Decodes the first chunk, probes up to three more under three competing
  // layouts, picks one, and decodes the rest of it one chunk at a time on
  // worker 0. Chunks follow the chosen layout's last one until the end of
  // the audio is covered.
  ASRResult processWithDualDecodeArbitration(ChunkRecogniser& recogniser,
                                             std::ptrdiff_t maxModelSamples,
                                             Clock::time_point startTime,
                                             const ChunkProgressHandler& progressHandler,
                                             std::optional<Language> language,
                                             std::stop_token stop = {}) const;

  ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
  std::ptrdiff_t strideSamples(std::ptrdiff_t forChunkSamples) const;
  std::vector<ChunkStartDecision> regularChunkStarts(std::ptrdiff_t strideSamples) const;
  // Each nominal start moved to a nearby quiet frame boundary, so that cuts
  // fall in pauses. Throws the sample source's errors.
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::ptrdiff_t chunkSamples,
                                                            std::ptrdiff_t strideSamples,
                                                            bool canUseWarmupPrefix) const;

  // The seam operations of the chunk merge, over this processor's overlap.
  ChunkMerger merger() const { return ChunkMerger{overlapSeconds}; }

 private:
  struct FrameSearch;
  FrameSearch searchQuietFrame(std::ptrdiff_t previousStart, std::ptrdiff_t latest,
                               std::ptrdiff_t nominalFrame, std::ptrdiff_t radiusFrames) const;
  bool shouldUseWarmupPrefix(std::ptrdiff_t at) const;
  float boundaryEnergyScore(std::ptrdiff_t centeredAt, std::ptrdiff_t halfWindowSamples) const;
  float meanSquare(std::ptrdiff_t begin, std::ptrdiff_t end) const;
  std::vector<float> readSamples(std::ptrdiff_t begin, std::ptrdiff_t end) const;

  std::vector<TokenList> decodeChunks(ChunkRecogniser& recogniser, const ChunkLayout& layout,
                                      const std::vector<ChunkStartDecision>& decisions,
                                      const ChunkProgressHandler& progressHandler,
                                      std::optional<Language> language, std::stop_token stop) const;
  ASRResult assembleResult(const ChunkRecogniser& recogniser, const std::vector<TokenList>& chunks,
                           Clock::time_point startTime) const;
  // Dual-decode helpers (dual_decode_arbitration.cpp).
  TokenList decodeOneChunk(std::ptrdiff_t chunkStart, std::ptrdiff_t warmupSamples,
                           ChunkRecogniser& recogniser, std::ptrdiff_t maxModelSamples,
                           std::optional<Language> language, std::stop_token stop) const;
};

}  // namespace aurelo
