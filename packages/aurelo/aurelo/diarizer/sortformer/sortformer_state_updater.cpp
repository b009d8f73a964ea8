/*
 * Advances a streaming state by one inference: the chunk's core frames join the FIFO, overflowing
 * FIFO frames move to the speaker cache, and a cache grown too long is compressed to its best
 * frames. Embeddings and predictions are flat rows of D and N values, while the stored lengths
 * count frames, so data and lengths must change together. The predictions must come from a run on
 * the state exactly as passed in, because its lengths locate each section. Silent frames leaving
 * the FIFO feed a running mean that fills the silence entries of the cache.
 */
#include "aurelo/diarizer/sortformer/sortformer_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "aurelo/diarizer/sortformer/sortformer_error.h"

namespace aurelo::sortformer {
namespace {

constexpr std::int64_t N = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
// Used with both signs: plus puts silence slots ahead of every frame, minus marks a frame as
// excluded.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
const float kLn2 = std::log(2.0f);

std::string count(std::int64_t value) { return std::to_string(value); }

void append(std::vector<float>& to, std::span<const float> values) { to.insert(to.end(), values.begin(), values.end()); }

// Ranks a before b: higher score first, equal scores by smaller index.
struct HigherFirst {
  // Held by reference, so the scores must outlive the comparison. They must contain no NaN, which
  // would break the ordering that the sort relies on; the index tie-break makes the result
  // repeatable.
  const std::vector<float>& scores;
  bool operator()(std::int64_t a, std::int64_t b) const {
    const float x = scores[static_cast<size_t>(a)], y = scores[static_cast<size_t>(b)];
    return x > y || (x == y && a < b);
  }
};

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

// Maps 0 to 0.5; for a strongly negative input the exponential becomes infinite and the result is
// 0.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  return out;
}

// lc and rc are the context frames of the chunk in output frames. A chunk of 14 frames with lc 1
// and rc 7 has a core of 6, and only these 6 enter the FIFO.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t lc,
                                                              std::int64_t rc) const {
  // Read before anything is appended: the offsets below refer to the state that the model saw.
  const std::int64_t c = state.spkcacheLength, f = state.fifoLength;
  const auto P = static_cast<std::int64_t>(preds.size());
  const auto chunkCount = static_cast<std::int64_t>(chunk.size());
  // Whole rows only; an incomplete last row is not counted.
  const std::int64_t F = chunkCount / D;
  const std::int64_t u = F - lc - rc;
  // Everything is checked before anything changes, so a refused update
  // leaves FIFO, cache and their predictions as they were.
  if (f > 0 && P < (c + f) * N) {
    throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                   count((c + f) * N) + " > " + count(P));
  }
  if (u < 0 || chunkCount < (lc + u) * D) {
    // When the contexts alone exceed the chunk, u is negative and lc + u would understate the
    // need, so the larger sum is reported. The figures count values, not frames.
    throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                   count(std::max(lc + u, lc + rc) * D) + " > " + count(chunkCount));
  }
  // With c = 2, f = 1, lc = 1, u = 6, F = 14 and N = 4, the core covers frames 4 to 9, values 16
  // to 39, and the chunk ends at value 68.
  const std::int64_t coreStart = (c + f + lc) * N, coreEnd = (c + f + lc + u) * N, chunkEnd = (c + f + F) * N;
  if (P < chunkEnd) {
    // The text depends on whether just the right context is cut off or the core as well.
    throw SortformerError::insufficientPredsLength(
        P >= coreEnd ? "Not enough predictions for tentative predictions in streaming update: " + count(chunkEnd) +
                           " > " + count(P)
                     : "Not enough predictions for chunk in streaming update: " + count(coreEnd) + " > " + count(P));
  }

  // The model predicts the waiting FIFO frames anew in each run, so the newest values replace the
  // stored ones instead of being added to them.
  if (f > 0) state.fifoPreds = std::vector<float>(preds.begin() + c * N, preds.begin() + (c + f) * N);
  // A view into preds, not into the state, so it stays valid while the state's vectors grow and
  // shrink.
  const auto core = preds.subspan(static_cast<size_t>(coreStart), static_cast<size_t>(coreEnd - coreStart));
  append(state.fifo, chunk.subspan(static_cast<size_t>(lc * D), static_cast<size_t>(u * D)));
  state.fifoLength += u;
  if (!state.fifoPreds) state.fifoPreds.emplace();
  append(*state.fifoPreds, core);
  // A FIFO that is exactly full stays as it is; one frame more triggers the move.
  if (state.fifoLength > config_.fifoLen) moveOverflowToCache(state, preds, c);

  // Predictions for the rc frames after the core. They are returned but not stored in the state.
  std::vector<float> tentative(preds.begin() + coreEnd, preds.begin() + chunkEnd);
  return StreamingUpdateResult(std::vector<float>(core.begin(), core.end()), std::move(tentative), N);
}

// Takes the oldest FIFO frames, counts their silence, appends them to the cache and compresses it
// if it has become too long.
void SortformerStateUpdater::moveOverflowToCache(SortformerStreamingState& state, std::span<const float> preds,
                                                 std::int64_t cacheOnEntry) const {
  if (!state.fifoPreds) {
    logger_.error("FIFO predictions are nil immediately after updating them during streaming update. THIS SHOULD "
                  "NEVER HAPPEN!");
    return;
  }
  const std::int64_t J = state.fifoLength;
  // Pops at least the update period and at least the excess, but no more than there is. For 46
  // frames, a limit of 40 and a period of 30, 30 go and 16 remain; with a period of 2 the excess
  // of 6 decides.
  const std::int64_t p = std::min(J, std::max(config_.spkcacheUpdatePeriod, J - config_.fifoLen));
  std::vector<float>& fifoPreds = *state.fifoPreds;
  // Copies, because the erase below destroys the originals.
  const std::vector<float> poppedEmbeddings(state.fifo.begin(), state.fifo.begin() + p * D);
  const std::vector<float> poppedPreds(fifoPreds.begin(), fifoPreds.begin() + p * N);
  // Runs before any compression, so silence among these frames already counts in the mean that
  // compressCache may insert.
  updateSilenceProfile(state, poppedEmbeddings, poppedPreds, p);
  state.fifo.erase(state.fifo.begin(), state.fifo.begin() + p * D);
  fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + p * N);
  state.fifoLength -= p;

  append(state.spkcache, poppedEmbeddings);
  state.spkcacheLength += p;
  // Cache predictions are kept only from the first overflow on; until then there is nothing to
  // extend.
  if (state.spkcachePreds) append(*state.spkcachePreds, poppedPreds);
  if (state.spkcacheLength <= config_.spkcacheLen) return;
  // First overflow: cacheOnEntry rows from this run plus the popped ones give one row per cached
  // frame, for example 180 + 30 = 210.
  if (!state.spkcachePreds) {
    // The model's view of the cache frames it was given, then the new ones.
    std::vector<float> cachePreds(preds.begin(), preds.begin() + cacheOnEntry * N);
    append(cachePreds, poppedPreds);
    state.spkcachePreds = std::move(cachePreds);
  }
  compressCache(state);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                                                  std::span<const float> preds, std::int64_t frames) const {
  // A state emptied by cleanup() starts a fresh mean.
  if (state.meanSilenceEmbedding.size() != static_cast<size_t>(D)) state.meanSilenceEmbedding.assign(D, 0.0f);
  for (std::int64_t t = 0; t < frames; ++t) {
    const auto framePreds = preds.subspan(static_cast<size_t>(t * N), N);
    // A frame is silent when its predictions over all speakers sum to less than the threshold. The
    // negated comparison also skips a frame whose sum is NaN, which would otherwise spoil the mean
    // for good.
    if (!(std::accumulate(framePreds.begin(), framePreds.end(), 0.0f) < config_.silenceThreshold)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    for (std::int64_t d = 0; d < D; ++d) {
      float& mean = state.meanSilenceEmbedding[static_cast<size_t>(d)];
      // Running mean without stored history: after 3 frames with mean 2, a value of 6 gives (2 * 3
      // + 6) / 4 = 3.
      mean = (mean * n + embeddings[static_cast<size_t>(t * D + d)]) / (n + 1.0f);
    }
    ++state.silenceFrameCount;
  }
}

// score[t * N + s]; frames that cannot speak for a speaker score -infinity.
std::vector<float> SortformerStateUpdater::cacheScores(const std::vector<float>& preds, std::int64_t M) const {
  const float theta = config_.predScoreThreshold;
  // Speech frames each speaker can hold: a cache of 188 for 4 speakers with 3 silence slots each
  // gives 47 - 3 = 44.
  const std::int64_t budget = config_.spkcacheLen / N - config_.spkcacheSilFramesPerSpk;
  const auto minPositive = static_cast<std::int64_t>(config_.minPosScoresRate * static_cast<float>(budget));
  auto p = [&](std::int64_t t, std::int64_t s) { return preds[static_cast<size_t>(t * N + s)]; };
  // The clamp keeps the argument of the logarithm at theta or above, so a prediction of 1 does not
  // give minus infinity.
  auto notSpeaking = [&](float value) { return std::log(1.0f - std::clamp(value, 0.0f, 1.0f - theta)); };
  std::vector<float> scores(static_cast<size_t>(M * N));
  for (std::int64_t t = 0; t < M; ++t) {
    float silence = 0;
    for (std::int64_t k = 0; k < N; ++k) silence += notSpeaking(p(t, k));
    for (std::int64_t s = 0; s < N; ++s) {
      // The speaker's own silence term cancels out, leaving log p plus the others' log(1 - p) plus
      // ln 2. A lone speaker at 0.9 scores about 0.59; a second one at 0.9 lowers it to about
      // -1.72 if theta is at most 0.1. Clear single speech is thus positive and overlap negative.
      scores[static_cast<size_t>(t * N + s)] = std::log(std::max(p(t, s), theta)) - notSpeaking(p(t, s)) + kLn2 + silence;
    }
  }
  // Counted in a pass of its own, because the next one overwrites the scores it depends on.
  std::vector<std::int64_t> positives(N, 0);
  for (std::int64_t t = 0; t < M; ++t)
    for (std::int64_t s = 0; s < N; ++s) positives[s] += p(t, s) > 0.5f && scores[static_cast<size_t>(t * N + s)] > 0;
  for (std::int64_t t = 0; t < M; ++t) {
    for (std::int64_t s = 0; s < N; ++s) {
      // Frames at 0.5 or below are excluded outright. Overlapped ones, scoring 0 or less, go only
      // if the speaker has at least minPositive better frames, so a rarely heard speaker keeps
      // them.
      float& score = scores[static_cast<size_t>(t * N + s)];
      // A prediction that is not a number cannot rank a frame.
      if (!(p(t, s) > 0.5f) || std::isnan(score) || (score <= 0 && positives[s] >= minPositive)) score = -kInfinity;
      // Favours frames beyond the cache limit, which are the newest. Excluded frames stay at minus
      // infinity, since a finite boost does not change it.
      if (t >= config_.spkcacheLen) score += config_.scoresBoostLatest;
    }
  }
  const auto strong = static_cast<std::int64_t>(config_.strongBoostRate * static_cast<float>(budget));
  const auto weak = static_cast<std::int64_t>(config_.weakBoostRate * static_cast<float>(budget));
  // Raises the k best frames of each speaker separately, so a speaker with low scores still gets a
  // share of the cache.
  auto boostTop = [&](std::int64_t k, float boost) {
    for (std::int64_t s = 0; s < N; ++s) {
      std::vector<std::int64_t> frames;
      std::vector<float> column(static_cast<size_t>(M));
      for (std::int64_t t = 0; t < M; ++t) {
        column[static_cast<size_t>(t)] = scores[static_cast<size_t>(t * N + s)];
        if (std::isfinite(column[static_cast<size_t>(t)])) frames.push_back(t);
      }
      // Excluded frames are not in the list, so it can be shorter than k; the sort boundary must
      // not pass its end.
      const auto take = std::min<std::int64_t>(std::min(k, M), static_cast<std::int64_t>(frames.size()));
      std::partial_sort(frames.begin(), frames.begin() + take, frames.end(), HigherFirst{column});
      for (std::int64_t i = 0; i < take; ++i) scores[static_cast<size_t>(frames[static_cast<size_t>(i)] * N + s)] += boost;
    }
  };
  // The order matters: the weak round ranks the scores already raised here, so a frame chosen in
  // both gains 3 ln 2, about 2.08.
  if (M > 0 && strong > 0) boostTop(strong, 2 * kLn2);
  if (M > 0 && weak > 0) boostTop(weak, kLn2);
  return scores;
}

// The frame of each of the L new cache entries, in cache order; -1 marks an
// entry that holds the silence embedding.
std::vector<std::int64_t> SortformerStateUpdater::selectCacheEntries(const std::vector<float>& scores,
                                                                     std::int64_t M) const {
  const std::int64_t S = config_.spkcacheSilFramesPerSpk, L = config_.spkcacheLen;
  const std::int64_t width = M + S;
  // Speaker-major, each speaker's frames followed by its silence slots.
  std::vector<float> flat(static_cast<size_t>(N * width), kInfinity);
  for (std::int64_t s = 0; s < N; ++s)
    for (std::int64_t t = 0; t < M; ++t) flat[static_cast<size_t>(s * width + t)] = scores[static_cast<size_t>(t * N + s)];
  std::vector<std::int64_t> order(flat.size());
  std::iota(order.begin(), order.end(), 0);
  const std::int64_t take = std::min<std::int64_t>(L, static_cast<std::int64_t>(order.size()));
  std::partial_sort(order.begin(), order.begin() + take, order.end(), HigherFirst{flat});
  // Unused entries hold the largest index, so the sort below moves them to the end.
  std::vector<std::int64_t> chosen(static_cast<size_t>(L), SortformerConfig::maxIndex);
  for (std::int64_t i = 0; i < take; ++i) {
    const std::int64_t index = order[static_cast<size_t>(i)];
    // With too few usable frames the top entries include excluded ones, which are left unset here.
    if (flat[static_cast<size_t>(index)] != -kInfinity) chosen[static_cast<size_t>(i)] = index;
  }
  // Returning to index order groups the entries by speaker and, within a speaker, by time, with
  // the silence slots last.
  std::sort(chosen.begin(), chosen.end());
  std::vector<std::int64_t> frames(chosen.size(), -1);
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i] == SortformerConfig::maxIndex) continue;
    // With M = 210 and S = 3, width is 213: index 220 is frame 7 of the second speaker, index 211
    // a silence slot. One frame can be chosen for several speakers and then appears more than
    // once.
    const std::int64_t frame = chosen[i] % width;
    if (frame < M) frames[i] = frame;
  }
  return frames;
}

// Rebuilds the cache with exactly spkcacheLen entries, filling up with silence where frames are
// lacking. Needs spkcachePreds to be set, with one row per cached frame.
void SortformerStateUpdater::compressCache(SortformerStreamingState& state) const {
  const std::int64_t M = state.spkcacheLength;
  const std::vector<float>& preds = *state.spkcachePreds;
  const std::vector<std::int64_t> frames = selectCacheEntries(cacheScores(preds, M), M);
  std::vector<float> cache, cachePreds;
  cache.reserve(frames.size() * D);
  cachePreds.reserve(frames.size() * N);
  for (const std::int64_t t : frames) {
    if (t < 0) {
      append(cache, state.meanSilenceEmbedding);
      // Zero predictions keep a silence entry from being scored as speech in the next compression.
      cachePreds.insert(cachePreds.end(), N, 0.0f);
      continue;
    }
    append(cache, std::span<const float>(state.spkcache).subspan(static_cast<size_t>(t * D), D));
    append(cachePreds, std::span<const float>(preds).subspan(static_cast<size_t>(t * N), N));
  }
  // Replaced only after the loop, which still reads the old cache; preds refers to the old
  // predictions in the same way, so they are replaced last.
  state.spkcache = std::move(cache);
  state.spkcacheLength = static_cast<std::int64_t>(frames.size());
  state.spkcachePreds = std::move(cachePreds);
}

}  // namespace aurelo::sortformer
