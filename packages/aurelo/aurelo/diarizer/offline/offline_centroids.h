#pragma once
// The offline diarizer's steps around clustering: which timed embeddings
// train it, one centroid per speaker from the clustering output, every
// timed embedding attached to its nearest centroid by cosine similarity,
// the per-window table of speaker labels that reconstruction reads, and the
// per-chunk embeddings a result may expose. The index of a centroid is the
// speaker label from here on.
//
// Pure functions over plain arrays; none throws, none keeps state.

#include <cstdint>
#include <vector>

#include "aurelo/diarizer/diarization_result.h"
#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

struct OfflineCentroids {
  using Rows = std::vector<std::vector<double>>;

  // Indices of the embeddings whose 256 values are all finite; every index
  // when none is.
  static std::vector<int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed);

  // The first rule that applies: none without training embeddings; the
  // adjusted count's own centroids; the gamma-weighted mean for every
  // speaker VBx left active (pi above 1e-7); else the means of the initial
  // clusters.
  static Rows computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                               const std::vector<int64_t>& initialClusters);
  // The mean of each label's embeddings, labels in ascending order; none
  // when the counts differ.
  static Rows computeCentroidsFromClusters(const Rows& embeddings, const std::vector<int64_t>& clusters);
  // The mean of all embeddings as the only centroid; none without embeddings.
  static Rows computeFallbackCentroids(const Rows& embeddings);
  // Scaled to unit length; empty or zero vectors come back unchanged.
  static std::vector<double> normalize(const std::vector<double>& vector);

  // One centroid index per embedding: the first of the highest cosine
  // similarity (0 with no centroids).
  static std::vector<int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids);
  // numChunks × numSpeakers labels, -2 where no embedding was taken.
  static std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                 const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                 const std::vector<int64_t>& assignments,
                                                                 int64_t clusterCount);
  // One ChunkEmbedding per timed embedding, "S" + (assignment + 1); empty
  // with a warning when the counts differ.
  static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timed,
                                                                const std::vector<int64_t>& assignments,
                                                                const AppLogger& logger);
};

}  // namespace aurelo
