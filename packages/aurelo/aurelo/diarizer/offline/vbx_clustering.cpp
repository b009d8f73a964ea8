/*
 * Refines hard speaker labels into soft assignments with variational Bayes and, when the surviving
 * speakers miss the limits, replaces the labels by K-means. Data goes from nested rows to flat
 * row-major arrays for BLAS, through the iterations of runVBx, and back to rows from which the
 * hard labels are read. The helpers turn a row with no usable sum into a uniform one, so that a
 * single bad frame does not spoil the weights. The K-means step runs after refine and overwrites
 * only part of its output.
 */
#include "aurelo/diarizer/offline/vbx_clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "accelerate/linear_algebra.h"
#include "aurelo/asr/asr_error.h"
#include "aurelo/diarizer/offline/kmeans_clustering.h"
#include "aurelo/diarizer/offline/label_histogram.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using accelerate::Transpose;
using Rows = std::vector<std::vector<double>>;

constexpr double kLogTwoPi = 1.8378770664093453;
// Speakers whose mixture weight stays above this get a centroid.
constexpr double kActiveWeight = 1e-7;

// NaN fails the first comparison, so zero, negative, infinite and NaN sums are all refused.
bool usable(double sum) { return sum > 0 && std::isfinite(sum); }

// NaN entries are skipped because comparisons with them are false. An empty or all-NaN row gives
// minus infinity.
double maximum(const double* v, size_t count) {
  double m = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < count; ++i)
    if (v[i] > m) m = v[i];
  return m;
}

// row = e^(row - max) normalised; returns max + ln(sum), or max when the sum
// is not usable (the row then becomes uniform).
double softmaxRow(double* row, size_t count) {
  // Subtracting the maximum makes the largest exponent 0, so large log-likelihoods cannot
  // overflow. For {1000, 1000} both terms are 1, the row becomes {0.5, 0.5} and the result is 1000
  // + ln 2, the log of the sum of the original exponentials.
  const double m = maximum(row, count);
  double sum = 0;
  for (size_t s = 0; s < count; ++s) {
    row[s] = std::exp(row[s] - m);
    sum += row[s];
  }
  if (!usable(sum)) {
    std::fill(row, row + count, 1.0 / static_cast<double>(count));
    return m;
  }
  const double scale = 1.0 / sum;
  for (size_t s = 0; s < count; ++s) row[s] *= scale;
  return m + std::log(sum);
}

void normaliseRow(double* row, size_t count) {
  double sum = 0;
  for (size_t s = 0; s < count; ++s) sum += row[s];
  if (!usable(sum)) {
    std::fill(row, row + count, 1.0 / static_cast<double>(count));
    return;
  }
  const double scale = 1.0 / sum;
  for (size_t s = 0; s < count; ++s) row[s] *= scale;
}

void checkSize(int64_t size, const char* what) {
  if (size < 0 || !accelerate::fitsBLAS(static_cast<size_t>(size)))
    throw ASRError::processingFailed(std::string(what) + " exceeds supported range");
}

// The strict comparison gives a tie to the lowest speaker index, and an empty row gets label 0.
std::vector<int64_t> hardLabels(const Rows& gamma) {
  std::vector<int64_t> labels;
  labels.reserve(gamma.size());
  for (const auto& row : gamma) {
    int64_t best = 0;
    if (row.size() >= 2)
      for (size_t s = 1; s < row.size(); ++s)
        if (row[s] > row[size_t(best)]) best = int64_t(s);
    labels.push_back(best);
  }
  return labels;
}

// Row t is the slice from t·S up to but excluding (t + 1)·S: with 3 speakers, row 2 holds the
// values 6 to 8.
Rows reshapeGamma(const std::vector<double>& flat, int64_t frameCount, int64_t speakerCount) {
  Rows rows;
  rows.reserve(size_t(frameCount));
  for (int64_t t = 0; t < frameCount; ++t)
    rows.emplace_back(flat.begin() + t * speakerCount, flat.begin() + (t + 1) * speakerCount);
  return rows;
}

// Without weights there is nothing to judge fading by, so the output's own cluster count is used.
int64_t activeSpeakers(const VBxOutput& out) {
  if (out.pi.empty()) return out.numClusters;
  return std::count_if(out.pi.begin(), out.pi.end(), [](double w) { return w > kActiveWeight; });
}

// Sum of squared distances of the normalised embeddings to their centroids.
double inertia(const Rows& normalized, const KMeansClustering::Result& run) {
  double total = 0;
  for (size_t j = 0; j < normalized.size() && j < run.clusters.size(); ++j) {
    const int64_t label = run.clusters[j];
    if (label < 0 || label >= int64_t(run.centroids.size())) continue;
    const auto& centroid = run.centroids[size_t(label)];
    // The huge penalty lifts the total to at least the starting bestInertia of replaceByKMeans,
    // whose strict comparison then rejects the run.
    if (centroid.size() != normalized[j].size()) {
      total += std::numeric_limits<double>::max();
      continue;
    }
    for (size_t d = 0; d < centroid.size(); ++d) {
      const double diff = normalized[j][d] - centroid[d];
      total += diff * diff;
    }
  }
  return total;
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

// Alternates between updating the speaker models from gamma and updating gamma from the models.
// The caller must pass T·D features, at least D values of phi and T·S values of gamma, as refine
// does. With maxIterations of 0 or less the result is the prepared warm start, uniform weights and
// no ELBO.
VBxClustering::Iteration VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount,
                                               int64_t dimension, const std::vector<double>& phi,
                                               std::vector<double> gamma, int64_t speakerCount,
                                               int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double initSmoothing) {
  checkSize(frameCount, "VBx frame count");
  checkSize(speakerCount, "VBx speaker count");
  checkSize(dimension, "VBx feature dimension");
  const size_t T = size_t(frameCount), S = size_t(speakerCount), D = size_t(dimension);
  // Softens the one-hot start so that frames can change speaker. With a factor of 7 and three
  // speakers, {1, 0, 0} becomes about {0.998, 0.001, 0.001}. A row of zeros becomes uniform.
  if (initSmoothing >= 0)
    for (size_t t = 0; t < T; ++t) {
      double* row = gamma.data() + t * S;
      for (size_t s = 0; s < S; ++s) row[s] *= initSmoothing;
      softmaxRow(row, S);
    }
  // Needed when smoothing was skipped: the updates below read each row as probabilities that sum
  // to 1.
  for (size_t t = 0; t < T; ++t) normaliseRow(gamma.data() + t * S, S);
  Iteration result;
  result.pi.assign(S, 1.0 / double(S));

  std::vector<double> phiFloor(D), rho(T * D), G(T), ones(T, 1.0), N(S), invL(S * D), alpha(S * D), q(S),
      logp(T * S);
  // The floor also keeps the square root below from seeing a negative value.
  for (size_t d = 0; d < D; ++d) phiFloor[d] = std::max(phi[d], 1e-12);  // NaN stays NaN
  for (size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (size_t d = 0; d < D; ++d) {
      const double x = features[t * D + d];
      rho[t * D + d] = x * std::sqrt(phiFloor[d]);
      squares += x * x;
    }
    // The part of the Gaussian log-density that depends on the frame alone. It is the same for
    // every speaker, so it cancels in the softmax and only shifts the ELBO.
    G[t] = -0.5 * (double(D) * kLogTwoPi + squares);
  }
  const double ratio = Fa / Fb;
  double previous = 0;
  for (int64_t i = 0; i < maxIterations; ++i) {
    // Multiplying the transposed gamma by ones sums its columns: N[s] is the soft number of frames
    // of speaker s.
    accelerate::dgemv(Transpose::transpose, T, S, 1.0, gamma.data(), ones.data(), 0.0, N.data());
    for (size_t s = 0; s < S; ++s)
      for (size_t d = 0; d < D; ++d) {
        // Posterior variance of a speaker mean, per dimension. With a ratio of 0.0875, N = 10 and
        // phi = 1 it is 1 / 1.875, about 0.533; with no frames it stays at the prior's 1. The 1e12
        // cap keeps the logarithm taken further down finite.
        const double denominator = 1 + (ratio * N[s]) * phiFloor[d];
        invL[s * D + d] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
      }
    // Sums the scaled features of each speaker, weighted by gamma. The next step turns these sums
    // into posterior means in place, so invL must be ready by then.
    accelerate::dgemm(Transpose::transpose, Transpose::none, S, D, T, 1.0, gamma.data(), S, rho.data(), D, 0.0,
                      alpha.data(), D);
    for (size_t k = 0; k < S * D; ++k) alpha[k] = (alpha[k] * invL[k]) * ratio;
    // The expected squared size of each speaker mean, scaled by phi. The variance is added because
    // the mean is itself uncertain.
    for (size_t s = 0; s < S; ++s) {
      double sum = 0;
      for (size_t d = 0; d < D; ++d) sum += (alpha[s * D + d] * alpha[s * D + d] + invL[s * D + d]) * phiFloor[d];
      q[s] = sum;
    }
    // Dot product of each frame with each speaker mean, kept apart from gamma because gamma is
    // overwritten row by row below.
    accelerate::dgemm(Transpose::none, Transpose::transpose, T, S, D, 1.0, rho.data(), D, alpha.data(), D, 0.0,
                      logp.data(), S);
    std::vector<double> lpi(S);
    // The floor keeps a faded speaker's log weight at about -18.4 instead of minus infinity.
    for (size_t s = 0; s < S; ++s) lpi[s] = std::log(std::max(result.pi[s], 1e-8));
    double L = 0;
    for (size_t t = 0; t < T; ++t) {
      double* row = gamma.data() + t * S;
      // Reads nothing from the old gamma, so the row can be replaced in place. Fa scales the
      // evidence of the frame but not the mixture weight.
      for (size_t s = 0; s < S; ++s) row[s] = ((logp[t * S + s] + (-0.5 * q[s]) + G[t]) * Fa) + lpi[s];
      L += softmaxRow(row, S);
    }
    // The new weights are the column sums of the updated gamma, divided by their total. They take
    // effect in the next iteration.
    accelerate::dgemv(Transpose::transpose, T, S, 1.0, gamma.data(), ones.data(), 0.0, result.pi.data());
    double piSum = 0;
    for (double w : result.pi) piSum += w;
    for (double& w : result.pi) w = usable(piSum) ? w / piSum : 1.0 / double(S);
    double logInvL = 0, sumInvL = 0, sumAlpha = 0;
    for (size_t k = 0; k < S * D; ++k) {
      logInvL += std::log(invL[k]);
      sumInvL += invL[k];
      sumAlpha += alpha[k] * alpha[k];
    }
    // The second term charges each speaker for moving away from its prior. A speaker without
    // frames has invL = 1 and alpha = 0, so each dimension adds 0 - 1 - 0 + 1 = 0.
    const double elbo = L + (Fb * 0.5) * ((logInvL - sumInvL - sumAlpha) + double(S * D));
    result.elbos.push_back(elbo);
    // The first iteration has no predecessor to compare with. A NaN never satisfies the
    // comparison, so the loop then runs to maxIterations.
    if (i > 0 && std::fabs(elbo - previous) < epsilon) break;
    previous = elbo;
  }
  result.gamma = std::move(gamma);
  return result;
}

// Checks the shapes, builds the one-hot warm start and hands flat arrays to runVBx. Columns of
// gamma keep the numbering of the initial labels, which callers can rely on when those run from 0
// without gaps.
VBxOutput VBxClustering::refine(const Rows& rhoFeatures, const std::vector<int64_t>& initialClusters) const {
  VBxOutput empty;
  if (rhoFeatures.empty()) return empty;
  const size_t T = rhoFeatures.size(), D = rhoFeatures.front().size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return empty;
  }
  const bool ragged = std::any_of(rhoFeatures.begin(), rhoFeatures.end(), [D](const auto& r) { return r.size() != D; });
  if (ragged || initialClusters.size() > T) {
    logger_.error("VBx received " + std::to_string(initialClusters.size()) + " labels for " + std::to_string(T) +
                  " feature rows" + (ragged ? " of differing lengths" : ""));
    return empty;
  }
  std::vector<double> phi = psi_;
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    phi.assign(D, 1.0);
  }
  // The number of distinct labels, not the highest one, sets the number of columns; no labels at
  // all means one speaker.
  const std::map<int64_t, int64_t> counts = labelCounts(initialClusters);
  const size_t S = std::max<size_t>(1, counts.size());
  logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText(counts));

  std::vector<double> X;
  X.reserve(T * D);
  for (const auto& row : rhoFeatures) X.insert(X.end(), row.begin(), row.end());
  std::vector<double> gamma(T * S, initialClusters.empty() ? 1.0 / double(S) : 0.0);
  // A label beyond the last column goes to the last one: with labels 0, 0, 5 there are two
  // columns, and 5 lands in column 1. Rows past the end of the labels stay zero and become uniform
  // in runVBx.
  for (size_t i = 0; i < initialClusters.size(); ++i)
    gamma[i * S + size_t(std::clamp<int64_t>(initialClusters[i], 0, int64_t(S) - 1))] = 1.0;

  Iteration iteration;
  // gamma is passed as a copy, so the handler can still return the untouched warm start, with
  // uniform weights and no ELBO. Moving it into the call would break that.
  try {
    iteration = runVBx(X, int64_t(T), int64_t(D), phi, gamma, int64_t(S), config_.vbx.maxIterations,
                       config_.vbx.convergenceTolerance, config_.clustering.warmStartFa,
                       config_.clustering.warmStartFb, 7.0);
  } catch (const foundation::Error& e) {
    logger_.error("VBx failed to prepare BLAS arguments: " + e.description());
    iteration = {gamma, std::vector<double>(S, 1.0 / double(S)), {}};
  }
  VBxOutput out;
  out.gamma = reshapeGamma(iteration.gamma, int64_t(T), int64_t(S));
  out.hardClusters = {hardLabels(out.gamma)};
  out.pi = std::move(iteration.pi);
  out.numClusters = int64_t(S);
  out.elbos = std::move(iteration.elbos);
  if (!out.pi.empty()) {
    const auto [low, high] = std::minmax_element(out.pi.begin(), out.pi.end());
    logger_.debug("VBx mixture weights – min: " + foundation::formatDouble(*low) + ", max: " +
                  foundation::formatDouble(*high) + ", count: " + std::to_string(S));
  } else {
    logger_.debug("VBx mixture weights unavailable");
  }
  return out;
}

VBxOutput VBxClustering::refineWithConstraints(const Rows& rhoFeatures, const Rows& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
  VBxOutput out = refine(rhoFeatures, initialClusters);
  // The speakers that survive VBx, not its warm-start count: a speaker
  // whose weight faded gets no centroid, so only the survivors meet a limit.
  const int64_t count = activeSpeakers(out);
  // An output with 0 clusters, as for empty features, falls below a minimum of 1 and so goes on to
  // K-means too.
  if (!constraints || (constraints->minSpeakers <= count && count <= constraints->maxSpeakers)) return out;
  return replaceByKMeans(std::move(out), count, *constraints, trainingEmbeddings);
}

VBxOutput VBxClustering::replaceByKMeans(VBxOutput out, int64_t count, const SpeakerCountConstraints& constraints,
                                         const Rows& trainingEmbeddings) const {
  // Called only with a count outside the limits, so the nearer limit is the target: for 2 to 4, a
  // count of 1 gives 2 and a count of 6 gives 4.
  const int64_t target = count < constraints.minSpeakers ? constraints.minSpeakers : constraints.maxSpeakers;
  logger_.info("Speaker count " + std::to_string(count) + " outside bounds [" +
               std::to_string(constraints.minSpeakers) + ", " + std::to_string(constraints.maxSpeakers) +
               "]; re-clustering to " + std::to_string(target));
  std::optional<KMeansClustering::Result> best;
  // Seeds are compared only when there are more embeddings than clusters; otherwise the single run
  // with seed 0 below is used.
  if (target < int64_t(trainingEmbeddings.size())) {
    const Rows normalized = KMeansClustering::normalizeEmbeddings(trainingEmbeddings);
    double bestInertia = std::numeric_limits<double>::max();
    for (uint64_t seed = 0; seed < 10; ++seed) {
      auto run = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, seed);
      const double value = inertia(normalized, run);
      // The strict comparison keeps the earliest seed on a tie. If no run passes, best stays empty
      // and the fallback below fills it.
      if (value < bestInertia) {
        bestInertia = value;
        best = std::move(run);
      }
    }
  }
  if (!best) best = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, 0);
  // gamma, pi and elbos keep their VBx values, with one column or weight per warm-start speaker.
  // The new labels must not be used to index them.
  out.hardClusters = {best->clusters};
  out.centroids = std::move(best->centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  out.originalClusterCount = count;
  return out;
}

}  // namespace aurelo
