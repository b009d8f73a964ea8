// Dual-decode arbitration: the first chunk, then up to three probe chunks
// under three layouts (A silence-aligned, B silence-aligned with warm-up
// prefixes, C evenly spaced), one layout chosen on token counts, mean
// confidence and timestamp agreement, and the rest of it decoded one chunk
// after another on the first worker.

#include "aurelo/asr/parakeet/dual_decode_arbitration.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "aurelo/asr/parakeet/chunk_processor.h"
#include "dispatch/cancellation_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

constexpr std::ptrdiff_t kFrame = ChunkProcessor::kFrameSamples;
// The sample budget of one decode window, warm-up included. It is a whole number of frames, 187
// times 1,280.
constexpr std::ptrdiff_t kChunkSamples = 239'360;  // 187 frames
constexpr std::ptrdiff_t kWarmupCap = 8'960;       // 7 frames
constexpr size_t kMostProbes = 3;

using Decision = ChunkProcessor::ChunkStartDecision;

// A warm-up is paid for out of the chunk's own span: with 8,960 samples of it the chunk covers
// 230,400 samples, and the window stays at 239,360. The floor of one frame keeps the span
// positive. The result is not clipped to the audio, so it may lie past the end.
std::ptrdiff_t chunkEnd(std::ptrdiff_t start, std::ptrdiff_t warmup) {
  return start + std::max(kChunkSamples - warmup, kFrame);
}

// One decoded chunk: its tokens and where its own span ends.
struct DecodedChunk {
  TokenList tokens;
  std::ptrdiff_t start = 0;
  std::ptrdiff_t end = 0;
};

// What one layout found over the probe chunks.
struct ProbeTally {
  // Count and sum run over the tokens of all added chunks, so the mean weighs each token equally
  // and not each chunk.
  size_t count = 0;
  float confidenceSum = 0;
  std::vector<DecodedChunk> chunks;

  void add(const DecodedChunk& chunk) {
    count += chunk.tokens.size();
    for (const auto& entry : chunk.tokens) confidenceSum += entry.confidence;
    chunks.push_back(chunk);
  }
  // Negative infinity marks a layout without tokens: it avoids dividing by zero and can never win
  // a "more confident than" comparison.
  float meanConfidence() const {
    return count >= 1 ? confidenceSum / static_cast<float>(count)
                      : -std::numeric_limits<float>::infinity();
  }
};

using Layout = DualDecodeLayout;
using Scores = DualDecodeScores;

// Probe tokens of A that C also found, same id within `tolerance` frames.
size_t agreeingTokens(const ProbeTally& a, const ProbeTally& c, int tolerance) {
  // Chunks are compared index by index, which relies on both tallies holding the same number of
  // them; the probe loop adds one to each per round. A token of A counts at most once, however
  // many tokens of C match it.
  size_t matches = 0;
  for (size_t i = 0; i < a.chunks.size(); ++i)
    for (const auto& entry : a.chunks[i].tokens)
      matches += std::any_of(c.chunks[i].tokens.begin(), c.chunks[i].tokens.end(),
                             [&](const TokenEntry& other) {
                               return other.token == entry.token &&
                                      std::abs(other.timestamp - entry.timestamp) <= tolerance;
                             });
  return matches;
}

Scores score(const ProbeTally& a, const ProbeTally& b, const ProbeTally& c, double overlapSeconds) {
  Scores s;
  s.nA = a.count;
  s.nB = b.count;
  s.nC = c.count;
  s.confA = a.meanConfidence();
  s.confB = b.meanConfidence();
  s.confC = c.meanConfidence();
  // Without tokens in A there is nothing to divide by, and the ratios and agreement keep their
  // default of 1.
  if (s.nA >= 1) {
    const auto nA = static_cast<float>(s.nA);
    s.ratioB = static_cast<float>(s.nB) / nA;
    s.ratioC = static_cast<float>(s.nC) / nA;
    // Half the overlap, in frames of 0.08 s: an overlap of 2 s is 25 frames, which gives a
    // tolerance of 12.
    const int tolerance = static_cast<int>(overlapSeconds / 0.08) / 2;
    s.agreementC = static_cast<float>(agreeingTokens(a, c, tolerance)) / nA;
  }
  return s;
}

void throwIfCancelled(std::stop_token stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

}  // namespace

DualDecodeLayout chooseDualDecodeLayout(const DualDecodeScores& s) {
  // C is tested first and so wins over B when both would qualify. With 10 tokens in A at 0.80 and
  // 12 in C at 0.82, 8 of A's tokens found again give a ratio of 1.2 and an agreement of 0.8, and
  // C is chosen.
  if (s.nA >= 1 && s.ratioC >= 1.15f && s.agreementC >= 0.75f && s.confC >= s.confA - 0.03f &&
      s.confC <= s.confA + 0.03f)
    return Layout::c;
  // Must come before the B rule: 5 tokens against A's 10 is taken as too great a loss, however
  // confident B is.
  if (s.nA >= 1 && s.ratioB < 0.6f) return Layout::a;
  // Needs both fewer tokens and a real gain: 8 against 10 at 0.802 over 0.800 passes, 0.8005 does
  // not. If A found nothing, ratioB is 1 and the rule fails.
  if (s.ratioB <= 0.9f && s.confB > s.confA + 0.001f) return Layout::b;
  return Layout::a;
}

std::string dualDecodeProbeLine(const DualDecodeScores& s, DualDecodeLayout chosen) {
  using foundation::formatFloat;
  const char* letter = chosen == Layout::a ? "A" : chosen == Layout::b ? "B" : "C";
  return "[dual-decode probe] A=(n=" + std::to_string(s.nA) + ", conf=" + formatFloat(s.confA) +
         ") B=(n=" + std::to_string(s.nB) + ", conf=" + formatFloat(s.confB) +
         ") C=(n=" + std::to_string(s.nC) + ", conf=" + formatFloat(s.confC) +
         ") B/A=" + formatFloat(s.ratioB) + " C/A=" + formatFloat(s.ratioC) +
         " C-agree=" + formatFloat(s.agreementC) + " -> " + letter;
}

TokenList ChunkProcessor::decodeOneChunk(std::ptrdiff_t chunkStart, std::ptrdiff_t warmupSamples,
                                         ChunkRecogniser& recogniser,
                                         std::ptrdiff_t maxModelSamples,
                                         std::optional<Language> language,
                                         std::stop_token stop) const {
  // The unclipped end is kept beside the clipped one because it decides below whether this is the
  // last chunk.
  const std::ptrdiff_t end = chunkEnd(chunkStart, warmupSamples);
  const std::ptrdiff_t windowEnd = std::min(end, totalSamples);
  // A start at or past the end of the audio gives no tokens and never reaches the recogniser.
  if (chunkStart >= windowEnd) return {};
  ChunkInference inference;
  // The window begins with the warm-up, so warmupSamples must not exceed chunkStart; warmupOf sees
  // to that for its callers.
  inference.samples = readSamples(chunkStart - warmupSamples, windowEnd);
  // Taken before padding, so that the length and the frame count describe real audio and not the
  // zeros added next.
  inference.originalLength = static_cast<std::ptrdiff_t>(inference.samples.size());
  if (inference.originalLength < maxModelSamples)
    inference.samples.resize(static_cast<size_t>(maxModelSamples), 0.0f);
  // Rounds up, so a partial frame counts: 1,000 samples make 1 frame.
  inference.actualAudioFrames = static_cast<int>((inference.originalLength + kFrame - 1) / kFrame);
  inference.isLastChunk = end >= totalSamples;
  // Frame of the window's first sample, warm-up included. A chunk at 207,360 with a warm-up of
  // 8,960 has offset 155, while its own first frame, passed below as the emission limit, is 162.
  inference.globalFrameOffset = static_cast<int>((chunkStart - warmupSamples) / kFrame);
  inference.language = language;
  if (warmupSamples > 0) {
    inference.emitTokensAfterGlobalFrame = static_cast<int>(chunkStart / kFrame);
    inference.initialTimeIndexOverride = 0;
  }
  return recogniser.decodeChunk(0, inference, stop);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    ChunkRecogniser& recogniser, std::ptrdiff_t maxModelSamples, Clock::time_point startTime,
    const ChunkProgressHandler& progressHandler, std::optional<Language> language,
    std::stop_token stop) const {
  const AppLogger log("ChunkProcessor");
  const std::ptrdiff_t stride = strideSamples(kChunkSamples);
  const std::vector<Decision> layoutA = silenceAlignedChunkStarts(kChunkSamples, stride, false);
  const std::vector<Decision> layoutB = silenceAlignedChunkStarts(kChunkSamples, stride, true);
  const std::vector<Decision> layoutC = regularChunkStarts(stride);
  const size_t n = layoutA.size();
  // Without chunks there is no first one to decode, so an empty result is assembled at once.
  if (n == 0) return assembleResult(recogniser, {}, startTime);

  auto decode = [&](std::ptrdiff_t start, std::ptrdiff_t warmup) {
    return DecodedChunk{decodeOneChunk(start, warmup, recogniser, maxModelSamples, language, stop),
                        start, chunkEnd(start, warmup)};
  };
  // Progress is measured against layout A's chunk count. Another layout or the closing loop may
  // decode more chunks than that, hence the cap at 1.
  auto report = [&](size_t done) {
    if (progressHandler)
      progressHandler(std::min(static_cast<double>(done) / static_cast<double>(n), 1.0));
  };
  // Limited by the start itself, since no audio exists before sample 0.
  auto warmupOf = [](const Decision& d) {
    return d.useWarmupPrefix ? std::min(d.start, kWarmupCap) : 0;
  };

  // Decoded once without warm-up and kept whichever layout wins; it takes no part in the scores.
  std::vector<DecodedChunk> results{decode(layoutA[0].start, 0)};
  report(1);

  // The first chunk is not a probe, so 5 chunks give 3 probes, 3 give 2, and a single chunk gives
  // none.
  const size_t probes = n > kMostProbes ? kMostProbes : n - 1;
  ProbeTally a, b, c;
  if (probes >= 1) throwIfCancelled(stop);
  for (size_t i = 1; i <= probes; ++i) {
    const DecodedChunk fromA = decode(layoutA[i].start, 0);
    a.add(fromA);
    // A's decode is reused where B has no such chunk or would decode the identical window. An
    // equal start with a warm-up still needs its own decode, because the window differs.
    if (i >= layoutB.size() || (warmupOf(layoutB[i]) == 0 && layoutB[i].start == layoutA[i].start))
      b.add(fromA);
    else
      b.add(decode(layoutB[i].start, warmupOf(layoutB[i])));
    c.add(i >= layoutC.size() || layoutC[i].start == layoutA[i].start
              ? fromA
              : decode(layoutC[i].start, 0));
    if (i < probes) throwIfCancelled(stop);
  }

  // With no probes the tallies are empty, the scores keep their defaults and the choice falls to
  // A.
  const Scores scores = score(a, b, c, overlapSeconds);
  const Layout chosen = chooseDualDecodeLayout(scores);
  log.debug(dualDecodeProbeLine(scores, chosen));

  const ProbeTally& chosenProbes = chosen == Layout::a ? a : chosen == Layout::b ? b : c;
  const std::vector<Decision>& chosenLayout = chosen == Layout::a   ? layoutA
                                              : chosen == Layout::b ? layoutB
                                                                    : layoutC;
  // Appending the winner's probes after the first chunk keeps the results in layout order, so the
  // next index to decode is probes + 1.
  results.insert(results.end(), chosenProbes.chunks.begin(), chosenProbes.chunks.end());
  if (n > 1) report(probes + 1);
  // Runs to the size of the chosen layout, which need not equal n.
  for (size_t i = probes + 1; i < chosenLayout.size(); ++i) {
    throwIfCancelled(stop);
    results.push_back(
        decode(chosenLayout[i].start, chosen == Layout::b ? warmupOf(chosenLayout[i]) : 0));
    report(i + 1);
  }
  // Silence-aligned starts may move a chunk earlier and a warm-up shortens
  // its own span, so the chosen layout's last chunk can stop short of the
  // end; chunks continue at the stride until the audio is covered.
  while (results.back().end < totalSamples) {
    throwIfCancelled(stop);
    // Each round moves the start on by one stride, which is shorter than even a warmed-up span, so
    // no gap opens. For 610,000 samples and a last start of 350,720, ending at 590,080, the next
    // chunk starts at 558,080 and covers the rest.
    results.push_back(decode(results.back().start + stride, 0));
    report(results.size());
  }

  std::vector<TokenList> chunks;
  for (auto& chunk : results) chunks.push_back(std::move(chunk.tokens));
  return assembleResult(recogniser, chunks, startTime);
}

}  // namespace aurelo
