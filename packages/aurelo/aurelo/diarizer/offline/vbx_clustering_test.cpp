/*
 * Checks the BLAS-based clustering against a second version written with plain loops, then its
 * edge cases and the speaker limits. The reference repeats the same update order and stop rule, so
 * the two can be compared iteration by iteration through their ELBO values. The other tests use
 * small inputs whose outcome can be followed by hand, or clustered features with known speakers.
 * One test also pins the log lines, since refused input is otherwise visible only as an empty
 * result.
 */
#include "aurelo/diarizer/offline/vbx_clustering.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "log/log_sink.h"
#include "support/clustered_embeddings.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

struct Reference {
  Rows gamma;
  std::vector<double> pi, elbos;
};

// VBx written out with plain loops over nested vectors.
Reference referenceVBx(const Rows& X, const std::vector<int64_t>& labels, int64_t S, const std::vector<double>& phi,
                       int iterations, double epsilon, double Fa, double Fb) {
  // Needs at least one row, one label per row from 0 to S - 1, and positive phi: the clamps and
  // floors of the tested code are not repeated here.
  const size_t T = X.size(), D = X[0].size();
  Rows gamma(T, std::vector<double>(static_cast<size_t>(S), 0.0));
  for (size_t t = 0; t < T; ++t) {
    gamma[t][size_t(labels[t])] = 1;
    double m = -INFINITY, sum = 0;
    // The multiplication happens inside the max, so this loop both scales the row and finds its
    // maximum. The factor must equal the smoothing value that refine passes to runVBx.
    for (double& g : gamma[t]) m = std::max(m, g *= 7.0);
    for (double& g : gamma[t]) sum += (g = std::exp(g - m));
    for (double& g : gamma[t]) g /= sum;
  }
  std::vector<double> pi(static_cast<size_t>(S), 1.0 / double(S)), elbos;
  for (int it = 0; it < iterations; ++it) {
    Rows invL(static_cast<size_t>(S), std::vector<double>(D)), alpha(static_cast<size_t>(S), std::vector<double>(D));
    for (size_t s = 0; s < static_cast<size_t>(S); ++s) {
      double N = 0;
      for (size_t t = 0; t < T; ++t) N += gamma[t][s];
      for (size_t d = 0; d < D; ++d) {
        // The factors are multiplied in another order than in runVBx, so results agree up to
        // rounding and are compared with tolerances.
        invL[s][d] = 1.0 / (1.0 + Fa / Fb * N * phi[d]);
        double a = 0;
        for (size_t t = 0; t < T; ++t) a += gamma[t][s] * X[t][d] * std::sqrt(phi[d]);
        alpha[s][d] = Fa / Fb * invL[s][d] * a;
      }
    }
    double L = 0;
    for (size_t t = 0; t < T; ++t) {
      std::vector<double> r(static_cast<size_t>(S));
      double x2 = 0;
      for (size_t d = 0; d < D; ++d) x2 += X[t][d] * X[t][d];
      for (size_t s = 0; s < static_cast<size_t>(S); ++s) {
        double dot = 0, q = 0;
        for (size_t d = 0; d < D; ++d) {
          dot += X[t][d] * std::sqrt(phi[d]) * alpha[s][d];
          q += (alpha[s][d] * alpha[s][d] + invL[s][d]) * phi[d];
        }
        // The constant of the Gaussian density is included although it cancels in the softmax,
        // because the ELBO contains it.
        r[s] = Fa * (dot - 0.5 * q - 0.5 * (double(D) * std::log(2 * M_PI) + x2)) + std::log(pi[s]);
      }
      const double m = *std::max_element(r.begin(), r.end());
      double sum = 0;
      for (double v : r) sum += std::exp(v - m);
      // r is complete before gamma changes, and the next iteration's N is the first to read the
      // new values.
      for (size_t s = 0; s < static_cast<size_t>(S); ++s) gamma[t][s] = std::exp(r[s] - m) / sum;
      L += m + std::log(sum);
    }
    double total = 0;
    for (size_t s = 0; s < static_cast<size_t>(S); ++s) {
      pi[s] = 0;
      for (size_t t = 0; t < T; ++t) pi[s] += gamma[t][s];
      total += pi[s];
    }
    double extra = 0;
    for (size_t s = 0; s < static_cast<size_t>(S); ++s) {
      pi[s] /= total;
      // The 1 added per speaker and dimension matches the S·D term that runVBx adds in one go.
      for (size_t d = 0; d < D; ++d) extra += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d] + 1;
    }
    elbos.push_back(L + Fb * 0.5 * extra);
    // The same rule as in runVBx; a different one would change the number of ELBO values and fail
    // the size check.
    if (it > 0 && std::fabs(elbos[size_t(it)] - elbos[size_t(it) - 1]) < epsilon) break;
  }
  return {gamma, pi, elbos};
}

// Rho-like features: clustered embeddings scaled up, as PLDA features are.
support::ClusteredEmbeddings rhoClusters(int centres, int perCentre, std::mt19937& rng) {
  // The features have 16 dimensions, so a psi of any other length would trigger the identity
  // fallback and no longer be tested.
  auto data = support::clusteredEmbeddings(centres, perCentre, 16, 0.03, rng);
  for (auto& row : data.embeddings)
    for (double& x : row) x *= 12;
  return data;
}

TEST(VBxClustering, MatchesAPlainDoublePrecisionVersion) {
  std::mt19937 rng(17);
  const auto data = rhoClusters(3, 10, rng);
  std::uniform_real_distribution<double> spread(0.3, 3);
  std::vector<double> psi(16);
  // Unequal values make a mix-up of dimensions show, which a psi of all ones would hide.
  for (double& p : psi) p = spread(rng);
  // A warm start with one embedding under the wrong speaker: VBx must move it.
  std::vector<int64_t> labels = data.truth;
  labels[0] = 1;
  auto config = OfflineDiarizerConfig::defaultConfig();
  const auto out = VBxClustering(config, psi).refine(data.embeddings, labels);
  // The literals stand for the iteration limit, tolerance, Fa and Fb that refine reads from the
  // default configuration. A changed default must be changed here too.
  const auto expected = referenceVBx(data.embeddings, labels, 3, psi, 20, 1e-4, 0.07, 0.8);
  // Asserted first because the loop below indexes both lists with the same i.
  ASSERT_EQ(out.elbos.size(), expected.elbos.size());
  // The tolerance grows with the value, as the ELBO is a sum over all frames.
  for (size_t i = 0; i < out.elbos.size(); ++i) EXPECT_NEAR(out.elbos[i], expected.elbos[i], 1e-8 * std::fabs(expected.elbos[i]));
  for (size_t s = 0; s < 3; ++s) EXPECT_NEAR(out.pi[s], expected.pi[s], 1e-10);
  for (size_t t = 0; t < out.gamma.size(); ++t)
    for (size_t s = 0; s < 3; ++s) EXPECT_NEAR(out.gamma[t][s], expected.gamma[t][s], 1e-9);
  EXPECT_TRUE(support::samePartition(out.hardClusters[0], data.truth));
  EXPECT_EQ(out.numClusters, 3);
}

TEST(VBxClustering, SmallCases) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  const VBxClustering vbx(config, std::vector<double>(2, 1.0));
  EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);
  // One warm-start label: one speaker with everything.
  const auto one = vbx.refine({{1, 2}, {3, 4}}, {0, 0});
  // With one column the softmax is e^0 / 1 and the weight 2 / 2, so exact comparison is possible.
  EXPECT_EQ(one.numClusters, 1);
  EXPECT_EQ(one.pi, std::vector<double>{1.0});
  EXPECT_EQ(one.gamma, (Rows{{1.0}, {1.0}}));
  // Labels 0, 0, 5: two speakers, label 5 is the last one.
  const auto clamped = vbx.refine({{20, 0}, {20, 0.1}, {-20, 0}}, {0, 0, 5});
  EXPECT_EQ(clamped.numClusters, 2);
  EXPECT_EQ(clamped.hardClusters, (std::vector<std::vector<int64_t>>{{0, 0, 1}}));
  // One iteration gives one ELBO value, and the convergence test is not reached before the second.
  config.vbx.maxIterations = 1;
  EXPECT_EQ(VBxClustering(config, {1, 1}).refine({{1, 0}, {0, 1}}, {0, 1}).elbos.size(), 1u);
  config.vbx.maxIterations = 20;
  config.vbx.convergenceTolerance = 1e300;  // any change is small enough after the first iteration
  EXPECT_EQ(VBxClustering(config, {1, 1}).refine({{1, 0}, {0, 1}}, {0, 1}).elbos.size(), 2u);
}

TEST(VBxClustering, OddPsiAndEmptyFeatures) {
  // Captures the log lines for the check at the end, so the scope has to cover the calls below.
  auto sink = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(sink);
  const auto config = OfflineDiarizerConfig::defaultConfig();
  const Rows features{{5, 1}, {5, 1.2}, {-5, 0}};
  const std::vector<int64_t> labels{0, 0, 1};
  const auto identity = VBxClustering(config, {1, 1}).refine(features, labels);
  const auto mismatched = VBxClustering(config, {1, 1, 1}).refine(features, labels);
  // The fallback fills phi with ones, the same numbers as the explicit identity, so even the last
  // bit must agree.
  EXPECT_EQ(mismatched.gamma, identity.gamma);
  // Zeros are raised to 1e-12, which leaves the variances close to 1 and their logarithms finite.
  const auto zeros = VBxClustering(config, {0, 0}).refine(features, labels);
  for (double e : zeros.elbos) EXPECT_TRUE(std::isfinite(e));
  // Empty rows are refused before psi is looked at, so the psi of length 1 adds no second mismatch
  // line.
  EXPECT_EQ(VBxClustering(config, {1}).refine({{}, {}}, {0, 0}).numClusters, 0);
  std::vector<std::string> messages;
  for (const auto& e : sink->entries())
    if (e.type != oslog::LogType::debug && e.category == "OfflineVBx") messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "PLDA psi dimension (3) mismatches rho dimension (2); falling back to identity",
                          "VBx received empty feature vectors"}));
}

TEST(VBxClustering, CountsOutsideTheLimitsAreReclusteredByKMeans) {
  std::mt19937 rng(5);
  const auto data = rhoClusters(2, 12, rng);
  const auto config = OfflineDiarizerConfig::defaultConfig();
  const VBxClustering vbx(config, std::vector<double>(16, 1.0));
  // A single shared label gives one column, and VBx cannot split it.
  const std::vector<int64_t> together(data.embeddings.size(), 0);
  // VBx keeps one speaker; at least two are wanted.
  const auto raised = vbx.refineWithConstraints(data.embeddings, data.embeddings, together, SpeakerCountConstraints{{}, 2, 4});
  EXPECT_TRUE(raised.wasAdjusted);
  // The count of 1 is below the minimum of 2, so 2 becomes the target.
  EXPECT_EQ(raised.originalClusterCount, 1);
  EXPECT_EQ(raised.numClusters, 2);
  EXPECT_EQ(raised.centroids.size(), 2u);
  // Compares the grouping, since K-means may number the speakers differently.
  EXPECT_TRUE(support::samePartition(raised.hardClusters[0], data.truth));
  // Within the limits the VBx output comes back untouched.
  const auto kept = vbx.refineWithConstraints(data.embeddings, data.embeddings, data.truth, SpeakerCountConstraints{{}, 1, 4});
  EXPECT_FALSE(kept.wasAdjusted);
  EXPECT_TRUE(kept.centroids.empty());
  // Here the labels themselves can be compared, because VBx keeps the numbering of its warm start.
  EXPECT_EQ(kept.hardClusters[0], data.truth);
}

TEST(VBxClustering, ASpeakerThatFadesDoesNotCountTowardsTheLimits) {
  // Three warm-start speakers, but the third holds one embedding of the
  // first speaker's: VBx lets it fade. An exact count of three must then
  // re-cluster, or the result would carry two speakers.
  std::mt19937 rng(13);
  const auto data = rhoClusters(2, 15, rng);
  std::vector<int64_t> labels = data.truth;
  labels[2] = 2;
  const auto config = OfflineDiarizerConfig::defaultConfig();
  const VBxClustering vbx(config, std::vector<double>(16, 1.0));
  const auto plain = vbx.refine(data.embeddings, labels);
  ASSERT_EQ(plain.numClusters, 3);
  // The same limit as kActiveWeight, which is local to the implementation; the two must change
  // together.
  ASSERT_LE(plain.pi[2], 1e-7);
  // The 3 warm-start clusters would satisfy the limits, while the 2 active speakers do not. The
  // values are the exact count, the minimum and the maximum.
  const auto exact = vbx.refineWithConstraints(data.embeddings, data.embeddings, labels, SpeakerCountConstraints{3, 3, 3});
  EXPECT_TRUE(exact.wasAdjusted);
  EXPECT_EQ(exact.originalClusterCount, 2);
  // Centroids are filled only by the K-means step, one for each of the three speakers asked for.
  EXPECT_EQ(exact.centroids.size(), 3u);
}

}  // namespace
}  // namespace aurelo
