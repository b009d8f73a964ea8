#pragma once
// OfflineReconstruction: the last stage of the offline diarizer. The
// per-window activity of the local speakers, the cluster each local speaker
// was given and the cluster centroids become speaker turns on one global
// time line: windows are overlap-added frame by frame, each global frame
// takes as many speakers as its covering windows agree on (the mean of
// their speaker counts, halves to even) and those speakers are the clusters
// with the most votes. Turns of one speaker close together are merged,
// short ones dropped, and with exclusive segments overlaps are trimmed so
// that the earlier turn keeps them.
//
// Optionally, stretches of speech that no cluster claimed are re-embedded
// through a caller's span embedder and given to the nearest centroid.
//
// Stateless between calls; the span embedder is called synchronously on
// the caller's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aurelo/diarizer/diarization_result.h"
#include "aurelo/diarizer/offline/offline_diarizer_config.h"
#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

// The embedding of [start, end) seconds of the recording, or none.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

struct ZeroVoteReembedder {
  struct Assignment {
    int64_t clusterIndex = 0;
    std::vector<double> cosines;  // to every centroid, in centroid order
  };

  // Half-open frame ranges of one speaker that no window voted for, at
  // least minDurationSeconds long, in ascending order. `activationSums`
  // holds `clusterCount` sums per frame, row-major.
  static std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                                                             const std::vector<double>& activationSums,
                                                             int64_t clusterCount, double frameDuration,
                                                             double minDurationSeconds);
  // The first centroid of the highest cosine; none for an empty or
  // non-finite embedding, a centroid of another length or a non-finite cosine.
  static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                              const std::vector<std::vector<double>>& centroids);
};

class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"))
      : config_(std::move(config)), logger_(std::move(logger)) {}

  // Turns sorted by start. `hardClusters` holds per window and local
  // speaker a centroid index; anything outside 0..K-1 means none.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder = nullptr) const;

  // Per speaker id, the mean of its segments' embeddings.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  struct Timeline;

  void applyZeroVoteReembed(Timeline& timeline, const std::vector<std::vector<double>>& centroids,
                            const SpanEmbedder& spanEmbedder) const;
  std::vector<TimedSpeakerSegment> scanSegments(const Timeline& timeline,
                                                const std::vector<std::vector<double>>& centroids) const;

  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace aurelo
