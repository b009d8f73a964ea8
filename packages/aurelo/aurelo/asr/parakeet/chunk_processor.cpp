/*
 * Splits long audio into overlapping, frame-aligned chunks and turns their decoded token lists
 * into one result. process picks a path from the settings: dual-decode arbitration, starts on a
 * fixed grid, or starts shifted to quiet frames. chunkLayout supplies the sizes, a start planner
 * supplies the chunk starts, decodeChunks gives the token lists, and assembleResult joins them
 * from left to right. The quiet search reads the sample source again for each boundary it scores,
 * so planning costs reads before decoding begins.
 */
#include "aurelo/asr/parakeet/chunk_processor.h"

#include <algorithm>
#include <cmath>

#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

constexpr std::ptrdiff_t kFrame = ChunkProcessor::kFrameSamples;
constexpr std::ptrdiff_t kChunkBudget = 239'840;     // model window less 160 samples
constexpr std::ptrdiff_t kLeastKeptOverlap = 7'680;  // 6 frames shared with the previous chunk
constexpr std::ptrdiff_t kWideRadiusFrames = 50;
constexpr std::ptrdiff_t kNarrowRadiusFrames = 6;
// The ratios are taken against the median energy of the candidates near the same nominal start, so
// they adapt to the recording's level. The wide search asks for near silence, while the narrow one
// accepts a mere dip.
constexpr float kQuietRatio = 0.05f;
constexpr float kNarrowQuietRatio = 0.35f;
constexpr float kLoudRatio = 0.8f;
constexpr std::ptrdiff_t kWarmupWindow = 320;
constexpr std::ptrdiff_t kWarmupSpan = 3'200;
constexpr std::ptrdiff_t kWarmupWindowLimit = 8'000;
constexpr float kWarmupSilentRms = 0.003f;

std::ptrdiff_t floorToFrame(std::ptrdiff_t samples) { return samples / kFrame * kFrame; }

// An energy at or below `ratio` × median counts as quiet; with no positive
// median only silence does. NaN is never quiet.
bool isQuiet(float energy, float median, float ratio) {
  return median > 0 ? energy <= ratio * median : energy <= 0;
}

// The upper median; NaN sorts last so that the order stays total.
float medianOf(std::vector<float> energies) {
  std::sort(energies.begin(), energies.end(), [](float a, float b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
  });
  // Four energies give index 2, the higher of the middle pair. The list must not be empty, which
  // searchQuietFrame checks before the call.
  return energies[energies.size() / 2];
}

}  // namespace

struct ChunkProcessor::FrameSearch {
  std::optional<std::ptrdiff_t> best;  // first candidate of the lowest energy
  float bestEnergy = 0;
  float median = 0;
};

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(
    bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
  const std::ptrdiff_t context = melChunkContext ? melContextSamples : 0;
  // The context is read on top of the chunk, so it comes out of the budget first: 239,840 - 1,280
  // rounds down to 238,080. The lower bound of one frame keeps the chunk from vanishing under a
  // very large context.
  const std::ptrdiff_t chunk = floorToFrame(std::max(kChunkBudget - context, kFrame));
  const bool v3 = modelVersion == AsrModelVersion::v3;
  const std::ptrdiff_t warmup = !melChunkContext && v3 ? noMelWarmupPrefixFrames * kFrame : 0;
  return {chunk, strideSamples(chunk), context, warmup};
}

// The overlap is capped at half the chunk and cut to whole frames, so starts stay on the frame
// grid. For a chunk of 238,080 the default 2 s give 32,000 samples of overlap and a stride of
// 206,080. The stride of at least one frame lets the loops over starts end.
std::ptrdiff_t ChunkProcessor::strideSamples(std::ptrdiff_t forChunkSamples) const {
  const auto overlap = static_cast<std::ptrdiff_t>(overlapSeconds * 16'000);
  const std::ptrdiff_t kept = floorToFrame(std::min(forChunkSamples / 2, overlap));
  return floorToFrame(std::max(forChunkSamples - kept, kFrame));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(
    std::ptrdiff_t stride) const {
  // Chunk 0 is planned even for audio shorter than one stride or empty.
  std::vector<ChunkStartDecision> decisions{{0, false}};
  for (std::ptrdiff_t start = stride; start < totalSamples; start += stride)
    decisions.push_back({start, false});
  return decisions;
}

std::vector<float> ChunkProcessor::readSamples(std::ptrdiff_t begin, std::ptrdiff_t end) const {
  std::vector<float> samples(static_cast<size_t>(std::max<std::ptrdiff_t>(end - begin, 0)), 0.0f);
  if (!samples.empty()) sampleSource.copySamples(samples.data(), begin, end - begin);
  return samples;
}

float ChunkProcessor::meanSquare(std::ptrdiff_t begin, std::ptrdiff_t end) const {
  if (end <= begin) return 0;
  float sum = 0;
  for (float x : readSamples(begin, end)) sum += x * x;
  return sum / static_cast<float>(end - begin);
}

float ChunkProcessor::boundaryEnergyScore(std::ptrdiff_t centeredAt,
                                          std::ptrdiff_t halfWindowSamples) const {
  // Near either end of the audio the window is clamped and the mean is taken over the samples that
  // remain, so a shortened window is not scored as quieter.
  return meanSquare(std::max<std::ptrdiff_t>(centeredAt - halfWindowSamples, 0),
                    std::min(centeredAt + halfWindowSamples, totalSamples));
}

// True when sound begins within 0.2 s after `at` (or the audio ends there).
bool ChunkProcessor::shouldUseWarmupPrefix(std::ptrdiff_t at) const {
  for (std::ptrdiff_t offset = 0; offset < kWarmupSpan;) {
    const std::ptrdiff_t q = at + offset;
    if (q >= totalSamples) return true;
    const std::ptrdiff_t n =
        std::min({kWarmupWindow, totalSamples - q, kWarmupWindowLimit - offset});
    if (n < 1) return true;
    // The negated comparison makes a NaN level count as sound, as a plain >= would not.
    if (!(std::sqrt(meanSquare(q, q + n)) < kWarmupSilentRms)) return true;
    offset += n;
  }
  return false;
}

ChunkProcessor::FrameSearch ChunkProcessor::searchQuietFrame(std::ptrdiff_t previousStart,
                                                             std::ptrdiff_t latest,
                                                             std::ptrdiff_t nominalFrame,
                                                             std::ptrdiff_t radiusFrames) const {
  // The last boundary that still has a sample at it: 2,560 samples give frame 1, not 2.
  const std::ptrdiff_t lastFrame = (totalSamples - 1) / kFrame;
  FrameSearch search;
  std::vector<float> energies;
  for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(1, nominalFrame - radiusFrames);
       k <= std::min(nominalFrame + radiusFrames, lastFrame); ++k) {
    const std::ptrdiff_t p = k * kFrame;
    // A start must lie after the previous one and early enough to leave the previous chunk its
    // minimum overlap.
    if (p <= previousStart || p > latest) continue;
    const float energy = boundaryEnergyScore(p, kFrame);
    energies.push_back(energy);
    if (!search.best || energy < search.bestEnergy) {
      search.best = p;
      search.bestEnergy = energy;
    }
  }
  if (!energies.empty()) search.median = medianOf(std::move(energies));
  return search;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::ptrdiff_t chunkSamples, std::ptrdiff_t stride, bool canUseWarmupPrefix) const {
  std::vector<ChunkStartDecision> decisions{{0, false}};
  if (stride >= totalSamples) return decisions;
  std::ptrdiff_t previous = 0;
  // The nominal points stay on the fixed stride grid whatever start was chosen, so shifts do not
  // add up from chunk to chunk.
  for (std::ptrdiff_t nominal = stride; nominal < totalSamples; nominal += stride) {
    // With a chunk of 239,360 and a previous start of 0, latest is 231,680, or frame 181. A later
    // start would share fewer than 6 frames with the previous chunk.
    const std::ptrdiff_t latest = previous + chunkSamples - kLeastKeptOverlap;
    const std::ptrdiff_t frame = nominal / kFrame;
    // The nominal frame, raised to at least one frame past the previous start and then capped at
    // latest; the cap wins when both apply.
    const std::ptrdiff_t fallback = std::min(latest, std::max(previous + kFrame, frame * kFrame));
    ChunkStartDecision decision{fallback, false};
    const FrameSearch wide = searchQuietFrame(previous, latest, frame, kWideRadiusFrames);
    if (wide.best && isQuiet(wide.bestEnergy, wide.median, kQuietRatio)) {
      decision = {*wide.best, canUseWarmupPrefix && shouldUseWarmupPrefix(*wide.best)};
      const std::ptrdiff_t nextOverlapStart = *wide.best + chunkSamples - kLeastKeptOverlap;
      // A quiet point found far before the nominal start is given up when
      // both the nominal point and the next chunk's overlap are loud.
      if (wide.median > 0 && decision.useWarmupPrefix && *wide.best < fallback &&
          nextOverlapStart < totalSamples &&
          boundaryEnergyScore(fallback, kFrame) > kLoudRatio * wide.median &&
          boundaryEnergyScore(nextOverlapStart, kFrame) > kLoudRatio * wide.median)
        decision = {fallback, false};
    } else {
      const FrameSearch narrow = searchQuietFrame(previous, latest, frame, kNarrowRadiusFrames);
      if (narrow.best && isQuiet(narrow.bestEnergy, narrow.median, kNarrowQuietRatio))
        decision.start = *narrow.best;
    }
    // A chunk no longer than the required overlap puts latest at or before the previous start, so
    // the fallback could stand still; this step forces progress.
    if (decision.start <= previous) decision.start = std::min(previous + stride, totalSamples);
    decisions.push_back(decision);
    previous = decision.start;
  }
  return decisions;
}

ASRResult ChunkProcessor::process(ChunkRecogniser& recogniser, const ChunkingSettings& settings,
                                  Clock::time_point startTime,
                                  const ChunkProgressHandler& progressHandler,
                                  std::optional<Language> language, std::stop_token stop) const {
  const bool v3 = settings.modelVersion == AsrModelVersion::v3;
  // Arbitration applies only to v3 models without mel context; with any other combination the flag
  // has no effect.
  if (settings.dualDecodeArbitration && !settings.melChunkContext && v3)
    return processWithDualDecodeArbitration(recogniser, kMaxModelSamples, startTime,
                                            progressHandler, language, stop);
  const ChunkLayout layout = chunkLayout(settings.melChunkContext, settings.modelVersion);
  const bool silenceAligned = (!settings.melChunkContext && v3) || layout.warmupPrefixSamples > 0;
  const auto decisions = silenceAligned
                             ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                         layout.warmupPrefixSamples > 0)
                             : regularChunkStarts(layout.strideSamples);
  const auto chunks = decodeChunks(recogniser, layout, decisions, progressHandler, language, stop);
  return assembleResult(recogniser, chunks, startTime);
}

ASRResult ChunkProcessor::assembleResult(const ChunkRecogniser& recogniser,
                                         const std::vector<TokenList>& chunks,
                                         Clock::time_point startTime) const {
  auto byTimestamp = [](const TokenEntry& a, const TokenEntry& b) {
    return a.timestamp < b.timestamp;
  };
  TokenList merged;
  if (chunks.size() == 1) {
    merged = chunks.front();
    // A stable sort keeps the decoder's order for tokens that share a timestamp.
    std::stable_sort(merged.begin(), merged.end(), byTimestamp);
  } else if (chunks.size() > 1) {
    const Vocabulary& vocabulary = recogniser.vocabulary();
    // Both tables depend on the vocabulary alone, so they are built once and passed to every seam;
    // an absent one is passed as null.
    const auto safe = ChunkMerger::spliceSafeTokenIds(vocabulary);
    const auto variants = ChunkMerger::caseVariantCanonicalIds(vocabulary);
    const ChunkMerger seams = merger();
    merged = chunks.front();
    // The chunks must come in audio order, since the tokens merged so far form the left side of
    // the next seam.
    for (size_t k = 1; k < chunks.size(); ++k)
      merged = seams.mergeChunks(merged, chunks[k], safe ? &*safe : nullptr,
                                 variants ? &*variants : nullptr);
    std::stable_sort(merged.begin(), merged.end(), byTimestamp);
    merged = seams.collapseSeamWordDuplicates(merged, vocabulary);
  }

  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const auto& entry : merged) {
    ids.push_back(entry.token);
    timestamps.push_back(entry.timestamp);
    confidences.push_back(entry.confidence);
    durations.push_back(entry.duration);
  }
  // Measured before text conversion and timing creation, so those are not counted.
  const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();

  ASRResult result;
  result.text = recogniser.convertTokensToText(ids);
  const bool isEmpty = foundation::trimmingWhitespaceAndNewlines(result.text).empty();
  result.confidence = recogniser.calculateConfidence(ids.size(), isEmpty, confidences);
  result.duration = static_cast<double>(totalSamples) / static_cast<double>(sampleRate);
  result.processingTime = processingTime;
  result.tokenTimings = recogniser.createTokenTimings(ids, timestamps, confidences, durations);
  return result;
}

}  // namespace aurelo
