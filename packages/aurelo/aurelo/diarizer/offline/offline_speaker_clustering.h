#pragma once
// The offline diarizer's clustering, from timed embeddings to one speaker
// per embedding: the embeddings with finite values train it; agglomerative
// clustering of their 256 values gives the warm start; VBx on their PLDA
// features refines it (with seeded K-means when the speakers it leaves fall
// outside the configured counts); one centroid per speaker results, and
// every embedding goes to its nearest centroid by cosine similarity.
//
// Pure computation on the caller's thread.

#include <cstdint>
#include <vector>

#include "aurelo/diarizer/offline/offline_diarizer_config.h"
#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

struct SpeakerClustering {
  std::vector<int64_t> trainingIndices;
  std::vector<int64_t> initialClusters;  // one per training embedding
  VBxOutput vbx;
  std::vector<std::vector<double>> centroids;  // at least one when there are embeddings
  std::vector<int64_t> assignments;            // one centroid index per timed embedding
};

// `psi` is the PLDA across-class variance (VBx's prior). Logs the training
// count at debug level under `logger`.
SpeakerClustering clusterSpeakers(const std::vector<TimedEmbedding>& timed, const OfflineDiarizerConfig& config,
                                  const std::vector<double>& psi, const AppLogger& logger);

}  // namespace aurelo
