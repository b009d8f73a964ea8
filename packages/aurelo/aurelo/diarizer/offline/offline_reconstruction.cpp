/*
 * Turns windowed speaker activity into a sorted list of speaker turns. buildSegments adds each
 * window's votes into a per-frame Timeline, decides how many and which clusters speak in each
 * frame, then passes the result through scanSegments, mergeSegments and sanitize. The zero-vote
 * step sits between ranking and scanning because it rewrites the active clusters that scanning
 * reads. Cluster c is shown as speaker "S" plus c + 1, and its turns carry that cluster's centroid
 * as their embedding. buildSpeakerDatabase works separately, on a finished list of segments.
 */
#include "aurelo/diarizer/offline/offline_reconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/numbers.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

float clampUnit(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// Relies on the default floating-point rounding mode, where nearbyint takes ties to the even
// number: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
int64_t roundHalfEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// The sort is stable, so segments with equal starts keep their incoming order and the merge and
// overlap steps give repeatable results.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
}

}  // namespace

// Everything one buildSegments call keeps per global frame.
struct OfflineReconstruction::Timeline {
  int64_t frames = 0;    // G
  int64_t clusters = 1;  // K
  double frameDuration = 0;
  // Both matrices are row-major: cluster c of frame g sits at g * K + c. A count rises only when a
  // window gives the cluster a positive activity, not for each window that covers the frame.
  std::vector<double> activationSums;    // G × K
  std::vector<double> activationCounts;  // G × K
  std::vector<int64_t> speakerCount;     // G
  std::vector<std::vector<int64_t>> active;  // per frame, the clusters that speak

  // Averages over the windows that voted for the cluster, not over all covering windows. Votes of
  // 0.8, 0.6 and 0 give 1.4 / 2 = 0.7. A cluster without votes, or an index out of range, gives 0.
  double meanActivation(int64_t g, int64_t c) const {
    if (c < 0 || c >= clusters) return 0;
    const double count = activationCounts[size_t(g * clusters + c)];
    return count > 0 ? activationSums[size_t(g * clusters + c)] / count : 0;
  }
};

std::vector<std::pair<int64_t, int64_t>> ZeroVoteReembedder::detectRuns(const std::vector<int64_t>& speakerCounts,
                                                                        const std::vector<double>& activationSums,
                                                                        int64_t clusterCount, double frameDuration,
                                                                        double minDurationSeconds) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  // Written as a negation so that a NaN duration is refused along with zero and negative ones.
  if (!(frameDuration > 0)) return runs;
  const int64_t rowsOfSums = clusterCount > 0 ? int64_t(activationSums.size()) / clusterCount : int64_t(speakerCounts.size());
  // The shorter of the two inputs bounds the scan, so neither vector is read past its end.
  const int64_t n = std::min(int64_t(speakerCounts.size()), rowsOfSums);
  // The exact comparison with 0 works because buildSegments starts each sum at 0.0 and adds only
  // positive activity, so an untouched sum is still exactly zero.
  auto zeroVote = [&](int64_t g) {
    if (speakerCounts[size_t(g)] != 1) return false;
    for (int64_t c = 0; c < clusterCount; ++c)
      if (activationSums[size_t(g * clusterCount + c)] != 0) return false;
    return true;
  };
  int64_t start = -1;
  // Goes one step past the last frame, where inRun is false, so that a run reaching the end is
  // closed by the same branch as the others.
  for (int64_t g = 0; g <= n; ++g) {
    const bool inRun = g < n && zeroVote(g);
    if (inRun && start < 0) start = g;
    if (!inRun && start >= 0) {
      // The end is exclusive. With 0.25 s frames, a run over frames 4 to 7 is stored as (4, 8) and
      // lasts 1.0 s, which passes a 1.0 s minimum.
      if (minDurationSeconds <= frameDuration * double(g - start)) runs.emplace_back(start, g);
      start = -1;
    }
  }
  return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(const std::vector<double>& embedding,
                                                                             const Rows& centroids) {
  if (embedding.empty() || centroids.empty()) return std::nullopt;
  if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  const double embeddingSquares = std::inner_product(embedding.begin(), embedding.end(), embedding.begin(), 0.0);
  Assignment result;
  double best = 0;
  for (size_t j = 0; j < centroids.size(); ++j) {
    const auto& c = centroids[j];
    // One unusable centroid rejects the whole assignment instead of being skipped, so a returned
    // result has one cosine per centroid and its index matches the centroid order.
    if (c.size() != embedding.size()) return std::nullopt;
    const double dot = std::inner_product(embedding.begin(), embedding.end(), c.begin(), 0.0);
    const double cosine = dot / std::sqrt(embeddingSquares * std::inner_product(c.begin(), c.end(), c.begin(), 0.0));
    // An all-zero embedding or centroid makes the division 0 / 0, and the resulting NaN ends here.
    if (!std::isfinite(cosine)) return std::nullopt;
    result.cosines.push_back(cosine);
    // The strict comparison leaves a tie with the lower index. The j == 0 case lets the first
    // cosine set the mark even when it is negative.
    if (j == 0 || cosine > best) {
      best = cosine;
      result.clusterIndex = int64_t(j);
    }
  }
  return result;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(const SegmentationOutput& segmentation,
                                                                      const std::vector<std::vector<int64_t>>& hardClusters,
                                                                      const Rows& centroids,
                                                                      const SpanEmbedder& spanEmbedder) const {
  const double frameDuration = segmentation.frameDuration;
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0)) return {};
  auto windowStart = [&](int64_t i) {
    // A window without a stored offset is placed as if windows followed each other without
    // overlap.
    return i < int64_t(segmentation.chunkOffsets.size()) ? segmentation.chunkOffsets[size_t(i)]
                                                          : double(i) * config_.segmentation.windowDurationSeconds;
  };
  double end = 0;
  for (int64_t i = 0; i < segmentation.numChunks; ++i)
    end = std::max(end, windowStart(i) + frameDuration * double(segmentation.numFrames));

  Timeline timeline;
  timeline.frameDuration = frameDuration;
  // Rounds up so that a partly filled last frame still counts. Ten 0.5 s frames starting at 2.2 s
  // end at 7.2 s, which gives 15 frames.
  timeline.frames = std::max<int64_t>(1, int64_t(std::ceil(end / frameDuration)));
  // At least one cluster column exists even without centroids, so the indexing and ranking below
  // need no special case.
  timeline.clusters = std::max<int64_t>(int64_t(centroids.size()), 1);
  const int64_t G = timeline.frames, K = timeline.clusters;
  timeline.activationSums.assign(size_t(G * K), 0.0);
  timeline.activationCounts.assign(size_t(G * K), 0.0);
  std::vector<double> speechSums(size_t(G), 0.0), coverage(size_t(G), 0.0);

  std::vector<double> activity(static_cast<size_t>(K));
  for (int64_t i = 0; i < segmentation.numChunks && i < int64_t(segmentation.speakerWeights.size()); ++i) {
    const FrameMatrix& weights = segmentation.speakerWeights[size_t(i)];
    if (weights.rows < 1) continue;
    // The filler label -2 fails the c >= 0 test below. Such a window casts no cluster votes but
    // still adds to speech and coverage, which is one way a frame gets a speaker count without a
    // vote.
    const std::vector<int64_t> labels = i < int64_t(hardClusters.size())
                                            ? hardClusters[size_t(i)]
                                            : std::vector<int64_t>(size_t(segmentation.numSpeakers), -2);
    const double start = windowStart(i);
    for (int64_t f = 0; f < weights.rows; ++f) {
      const double position = std::round((start + frameDuration * double(f)) / frameDuration);
      // Clamping puts rows that fall before the first or after the last global frame onto that
      // edge frame, which keeps the index inside the arrays.
      const auto g = int64_t(std::clamp(position, 0.0, double(G - 1)));
      std::fill(activity.begin(), activity.end(), 0.0);
      const auto row = weights.row(f);
      for (size_t s = 0; s < labels.size() && s < row.size(); ++s) {
        const int64_t c = labels[s];
        // Local speakers of one window that share a cluster count once, with the stronger weight:
        // 0.9 and 0.5 vote 0.9, not 1.4. Otherwise a speaker split within a window would outvote
        // others.
        if (c >= 0 && c < K) activity[size_t(c)] = std::max(activity[size_t(c)], double(row[s]));
      }
      double speech = 0;
      // Sums the weights of all local speakers, including those without a cluster, because the
      // speaker count must not depend on how clustering went.
      for (float w : row) speech += w;
      speechSums[size_t(g)] += speech;
      coverage[size_t(g)] += 1;
      for (int64_t c = 0; c < K; ++c)
        if (activity[size_t(c)] > 0) {
          timeline.activationSums[size_t(g * K + c)] += activity[size_t(c)];
          timeline.activationCounts[size_t(g * K + c)] += 1;
        }
    }
  }

  const int64_t maxSpeakers = std::min(segmentation.numSpeakers, K);
  timeline.speakerCount.assign(size_t(G), 0);
  std::map<int64_t, int64_t> histogram;
  for (int64_t g = 0; g < G; ++g) {
    // Frames no window covers keep a count of 0 and stay out of the histogram; skipping them also
    // avoids a division by zero.
    if (!(coverage[size_t(g)] > 0)) continue;
    // Window totals of 2, 1 and 2 average 1.67 and give 2 speakers. The upper bound is kept at 0
    // or more because std::clamp requires that it not lie below the lower one.
    const int64_t k = std::clamp<int64_t>(roundHalfEven(speechSums[size_t(g)] / coverage[size_t(g)]), 0,
                                          std::max<int64_t>(maxSpeakers, 0));
    timeline.speakerCount[size_t(g)] = k;
    histogram[k] += 1;
  }
  if (!histogram.empty()) {
    std::string text;
    for (const auto& [count, frames] : histogram)
      text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frames);
    logger_.debug("Speaker-count histogram " + text);
  }

  timeline.active.assign(size_t(G), {});
  std::vector<int64_t> order(static_cast<size_t>(K));
  for (int64_t g = 0; g < G; ++g) {
    const int64_t k = timeline.speakerCount[size_t(g)];
    if (k < 1) continue;
    // The order is reset for each frame so that the stable sort settles ties by the lower cluster
    // index. A frame without votes therefore falls to cluster 0.
    std::iota(order.begin(), order.end(), int64_t{0});
    const double* sums = timeline.activationSums.data() + g * K;
    // Ranks by summed votes, not by the mean, so agreement between windows counts: two votes of
    // 0.6 (1.2) beat a single vote of 0.9.
    std::stable_sort(order.begin(), order.end(), [sums](int64_t a, int64_t b) { return sums[a] > sums[b]; });
    timeline.active[size_t(g)].assign(order.begin(), order.begin() + std::min(K, k));
  }

  if (config_.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty())
    applyZeroVoteReembed(timeline, centroids, spanEmbedder);
  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  // Merging comes before the length filter so that fragments can join first. Two 0.6 s pieces 0.1
  // s apart become one 1.3 s turn and pass a 1.0 s minimum that each alone would fail.
  return sanitize(mergeSegments(scanSegments(timeline, centroids), gap));
}

void OfflineReconstruction::applyZeroVoteReembed(Timeline& timeline, const Rows& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
  const auto runs = ZeroVoteReembedder::detectRuns(timeline.speakerCount, timeline.activationSums, timeline.clusters,
                                                   timeline.frameDuration, config_.zeroVoteReembed.minDurationSeconds);
  for (const auto& [a, b] : runs) {
    const double start = timeline.frameDuration * double(a), end = timeline.frameDuration * double(b);
    const std::string span = "[" + foundation::formatFixed(start, 2) + "s–" + foundation::formatFixed(end, 2) + "s]";
    std::optional<ZeroVoteReembedder::Assignment> assigned;
    if (const auto embedding = spanEmbedder(start, end))
      assigned = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
    // On failure the run keeps the cluster that the ranking gave it, and the remaining runs are
    // still tried.
    if (!assigned) {
      logger_.warning("Zero-vote re-embed " + span + ": embedding failed; keeping tie-break assignment");
      continue;
    }
    // Only the active list changes. The vote sums stay at zero, so these frames add 0 to the
    // quality of the turn they end up in.
    for (int64_t g = a; g < b; ++g) timeline.active[size_t(g)] = {assigned->clusterIndex};
    std::string cosines;
    for (double c : assigned->cosines) cosines += (cosines.empty() ? "" : ", ") + foundation::formatFixed(c, 3);
    logger_.info("Zero-vote re-embed " + span + ": assigned S" + std::to_string(assigned->clusterIndex + 1) +
                 " (cosines [" + cosines + "])");
  }
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::scanSegments(const Timeline& timeline,
                                                                     const Rows& centroids) const {
  struct Accumulator {
    double start = 0, end = 0, scoreSum = 0;
    int64_t frameCount = 0;
  };
  std::vector<TimedSpeakerSegment> segments;
  auto emit = [&](int64_t cluster, const Accumulator& acc, double end) {
    // Quality is the mean activation per frame of the turn, so frames with weak or no votes lower
    // it.
    const double quality = acc.frameCount < 1 ? acc.scoreSum : acc.scoreSum / double(acc.frameCount);
    std::vector<float> embedding;
    if (cluster < int64_t(centroids.size()))
      embedding.assign(centroids[size_t(cluster)].begin(), centroids[size_t(cluster)].end());
    else if (!centroids.empty())
      embedding.assign(centroids.front().size(), 0.0f);
    segments.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding), float(acc.start), float(end),
                          clampUnit(quality));
  };
  // Holds at most one open turn per cluster. Overlapping speakers are tracked side by side, and
  // turns are emitted in the order they close, not the order they start.
  std::map<int64_t, Accumulator> open;
  for (int64_t g = 0; g < timeline.frames; ++g) {
    const double t = timeline.frameDuration * double(g);
    const auto& active = timeline.active[size_t(g)];
    // Turns of clusters that fell silent are closed at the start of this frame before new ones
    // open. The iterator moves on through erase's return value, since the erased one is no longer
    // valid.
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(active.begin(), active.end(), it->first) != active.end()) {
        ++it;
        continue;
      }
      if (it->second.start < t) emit(it->first, it->second, t);
      it = open.erase(it);
    }
    for (int64_t c : active) {
      const double m = timeline.meanActivation(g, c);
      // Inserts only if the cluster has no open turn; the first frame is then already counted, so
      // the branch below must extend existing turns only.
      auto [it, opened] = open.try_emplace(c, Accumulator{t, t + timeline.frameDuration, m, 1});
      if (!opened) {
        it->second.end = t + timeline.frameDuration;
        it->second.scoreSum += m;
        it->second.frameCount += 1;
      }
    }
  }
  // Clusters still speaking in the last frame never meet a silent one, so their turns are closed
  // here at their own end.
  for (const auto& [cluster, acc] : open)
    if (acc.start < acc.end) emit(cluster, acc, acc.end);
  return segments;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return segments;
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& next = segments[i];
    const double gap = double(next.startTimeSeconds) - double(current.endTimeSeconds);
    // Only neighbours in start order are compared, so a turn of another speaker starting in
    // between prevents a merge. Overlapping turns of one speaker have a negative gap and merge
    // under any threshold of 0 or more.
    if (next.speakerId != current.speakerId || !(gap <= gapThreshold)) {
      merged.push_back(current);
      current = next;
      continue;
    }
    const float d1 = current.endTimeSeconds - current.startTimeSeconds;
    const float d2 = next.endTimeSeconds - next.startTimeSeconds;
    const double total = double(d1) + double(d2);
    // Weights quality by duration: 2 s at 0.9 and 1 s at 0.6 give (1.8 + 0.6) / 3 = 0.8. Two
    // zero-length turns take the plain average instead of dividing by zero.
    const double quality = total > 0 ? (double(d1) * current.qualityScore + double(d2) * next.qualityScore) / total
                                     : (double(current.qualityScore) + double(next.qualityScore)) * 0.5;
    // Takes the later end because the next turn may lie wholly inside the current one. The
    // embedding of the first turn is kept.
    current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                  std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
  }
  merged.push_back(current);
  return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  // Sorted here as well, since the method can be called directly and excludeOverlaps depends on
  // start order.
  sortByStart(segments);
  // The stricter of the two minimum lengths applies, and a turn exactly that long is kept.
  const float shortest = std::max(float(config_.embedding.minSegmentDurationSeconds), float(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& s : segments)
    if (s.endTimeSeconds - s.startTimeSeconds >= shortest) kept.push_back(std::move(s));
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
  const float shortest = float(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> out;
  for (const auto& s : segments) {
    // Compares with the last turn kept, not the last one seen, so a dropped turn takes no time
    // from those after it. Kept ends only increase, so checking the last one is enough.
    const float start = out.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, out.back().endTimeSeconds);
    if (s.endTimeSeconds <= start || s.endTimeSeconds - start < shortest) continue;
    const float length = s.endTimeSeconds - s.startTimeSeconds;
    // Quality shrinks with the share of the turn that survives. If a turn from 4 s to 8 s at 0.8
    // follows one ending at 5 s, it becomes 5 s to 8 s with 0.8 * 3 / 4 = 0.6.
    const double kept = length > 0 ? double(s.endTimeSeconds - start) / double(length) : 1.0;
    out.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds, clampUnit(double(s.qualityScore) * kept));
  }
  return out;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::pair<std::vector<float>, int64_t>> sums;
  for (const auto& s : segments) {
    // The first segment of a speaker supplies the starting sum and a count of 1, hence the skip
    // below; adding it again would count it twice.
    auto [it, first] = sums.try_emplace(s.speakerId, s.embedding, 1);
    if (first) continue;
    auto& [sum, count] = it->second;
    // The first embedding fixes the length: extra values in later ones are ignored, and a shorter
    // one adds only to the leading entries. Each segment weighs the same whatever its duration.
    for (size_t i = 0; i < sum.size() && i < s.embedding.size(); ++i) sum[i] += s.embedding[i];
    count += 1;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [id, entry] : sums) {
    // The count is at least 1 for each entry, so the division is defined.
    const float scale = 1.0f / float(entry.second);
    for (float& v : entry.first) v *= scale;
    database[id] = std::move(entry.first);
  }
  return database;
}

}  // namespace aurelo
