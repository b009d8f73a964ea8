#pragma once
// VBxClustering: the second clustering of the offline diarizer. Starting
// from the agglomerative labels, variational Bayes re-estimates in PLDA
// space a soft assignment of every training embedding to every initial
// speaker: each speaker is a Gaussian whose mean has a prior of diagonal
// covariance phi (the PLDA psi), within-class covariance is the identity,
// and the mixture weights are re-estimated so that speakers with little
// support fade. Embeddings are independent observations (no transitions).
// VBx never adds a speaker.
//
// With speaker-count limits, the speakers VBx leaves active (mixture weight
// above 1e-7, the ones that get a centroid) are compared with the limits;
// outside them the result is replaced by seeded K-means on the training
// embeddings, keeping the best of ten seeds.
//
// Pure computation on the caller's thread; nothing is shared.

#include <cstdint>
#include <optional>
#include <vector>

#include "aurelo/diarizer/offline/offline_diarizer_config.h"
#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/diarizer/offline/speaker_count_constraints.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

class VBxClustering {
 public:
  // `psi` is the PLDA across-class variance: VBx's phi when it has as many
  // values as the features, else the identity is used.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"));

  // Never throws: empty features, or rows or labels that do not fit
  // together, give an empty output with an error line.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int64_t>& initialClusters) const;

  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  struct Iteration {
    std::vector<double> gamma;  // T·S, row-major
    std::vector<double> pi;     // S
    std::vector<double> elbos;  // one per iteration run
  };
  // The iterations over flat T×D features from a flat T×S warm start.
  // Throws ASRError::processingFailed when a size does not fit BLAS's
  // 32-bit sizes. initSmoothing below 0 (or NaN) leaves the warm start as is.
  static Iteration runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                          const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                          int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

 private:
  VBxOutput replaceByKMeans(VBxOutput out, int64_t count, const SpeakerCountConstraints& constraints,
                            const std::vector<std::vector<double>>& trainingEmbeddings) const;

  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  AppLogger logger_;
};

}  // namespace aurelo
