/*
 * Clusters embeddings through lists that run in parallel: the training rows, their rho rows and
 * the initial labels all follow the order of trainingIndices. The labels seed the VBx step, its
 * result gives the centroids, and the full feature list, including rows kept out of training, is
 * then assigned against those centroids.
 */
#include "aurelo/diarizer/offline/offline_speaker_clustering.h"

#include <algorithm>
#include <string>

#include "aurelo/diarizer/offline/ahc_clustering.h"
#include "aurelo/diarizer/offline/offline_centroids.h"
#include "aurelo/diarizer/offline/speaker_count_constraints.h"
#include "aurelo/diarizer/offline/vbx_clustering.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

// Gives nullopt when no limit is configured, which leaves the refinement unconstrained. The count
// passed in is that of the training embeddings, not of all embeddings.
std::optional<SpeakerCountConstraints> constraintsFor(const OfflineDiarizerConfig::Clustering& c, int64_t count) {
  if (!c.numSpeakers && !c.minSpeakers && !c.maxSpeakers) return std::nullopt;
  return SpeakerCountConstraints::resolve(count, c.numSpeakers, c.minSpeakers, c.maxSpeakers);
}

}  // namespace

SpeakerClustering clusterSpeakers(const std::vector<TimedEmbedding>& timed, const OfflineDiarizerConfig& config,
                                  const std::vector<double>& psi, const AppLogger& logger) {
  SpeakerClustering out;
  Rows features;
  features.reserve(timed.size());
  for (const auto& e : timed) features.emplace_back(e.embedding256.begin(), e.embedding256.end());

  out.trainingIndices = OfflineCentroids::selectTrainingEmbeddings(timed);
  Rows training, trainingRho;
  for (int64_t i : out.trainingIndices) {
    training.push_back(features[size_t(i)]);
    trainingRho.push_back(timed[size_t(i)].rho128);
  }
  logger.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
               " embeddings (NaN filtered)");

  // One embedding has nothing to be merged with, so it gets label 0 directly. With none the labels
  // stay empty, and the VBx step below is skipped.
  if (training.size() >= 2)
    out.initialClusters = AHCClustering().cluster(training, config.clustering.threshold);
  else if (training.size() == 1)
    out.initialClusters = {0};

  if (!trainingRho.empty() && !out.initialClusters.empty()) {
    const VBxClustering vbx(config, psi);
    out.vbx = vbx.refineWithConstraints(trainingRho, training, out.initialClusters,
                                        constraintsFor(config.clustering, int64_t(training.size())));
  } else {
    out.vbx.hardClusters = {out.initialClusters};
    // The emptiness test must come first, because max_element on an empty list returns an end
    // iterator that cannot be dereferenced.
    out.vbx.numClusters =
        out.initialClusters.empty() ? 0 : *std::max_element(out.initialClusters.begin(), out.initialClusters.end()) + 1;
  }

  out.centroids = OfflineCentroids::computeCentroids(training, out.vbx, out.initialClusters);
  // The fallback works from all features, since the training list may be empty here.
  if (out.centroids.empty()) out.centroids = OfflineCentroids::computeFallbackCentroids(features);
  out.assignments = OfflineCentroids::assignEmbeddings(features, out.centroids);
  return out;
}

}  // namespace aurelo
