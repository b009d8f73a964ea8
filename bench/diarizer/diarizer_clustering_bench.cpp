// The offline diarizer's clustering on a one-hour meeting: 2,000 speaker
// embeddings of 256 values (eight speakers), their 128-value PLDA features,
// beside the BLAS products of the same sizes that bound each stage.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "accelerate/linear_algebra.h"
#include "accelerate/vector.h"
#include "aurelo/diarizer/offline/ahc_clustering.h"
#include "aurelo/diarizer/offline/kmeans_clustering.h"
#include "aurelo/diarizer/offline/offline_speaker_clustering.h"
#include "aurelo/diarizer/offline/vbx_clustering.h"
#include "support/clustered_embeddings.h"

namespace {

using accelerate::Transpose;
using Rows = std::vector<std::vector<double>>;

constexpr int kSpeakers = 8;
constexpr int kEmbeddings = 2000;
constexpr double kSpread = 0.03;

const std::vector<double> kPsi(128, 1.0 / 256 / (kSpread * kSpread));

// Twenty iterations at most, stopping only when the bound stops moving at all.
aurelo::VBxClustering vbxClustering() {
  auto config = aurelo::OfflineDiarizerConfig::defaultConfig();
  config.vbx.convergenceTolerance = 1e-300;
  return aurelo::VBxClustering(config, kPsi);
}

struct Meeting {
  support::ClusteredEmbeddings data;
  Rows rho;
  std::vector<aurelo::TimedEmbedding> timed;
  std::vector<int64_t> warmStart;
  size_t vbxIterations = 0;
};

const Meeting& meeting() {
  static const Meeting m = [] {
    std::mt19937 rng(1);
    Meeting out{support::clusteredEmbeddings(kSpeakers, kEmbeddings / kSpeakers, 256, kSpread, rng), {}, {}, {}};
    for (const auto& e : out.data.embeddings) {
      std::vector<double> r(e.begin(), e.begin() + 128);
      for (double& x : r) x /= kSpread;
      out.rho.push_back(r);
      aurelo::TimedEmbedding t;
      t.embedding256.assign(e.begin(), e.end());
      t.rho128 = r;
      out.timed.push_back(t);
    }
    out.warmStart = aurelo::AHCClustering().cluster(out.data.embeddings, 0.6);
    out.vbxIterations = vbxClustering().refine(out.rho, out.warmStart).elbos.size();
    return out;
  }();
  return m;
}

std::vector<double> flat(const Rows& rows) {
  std::vector<double> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

void BM_AHC(benchmark::State& state) {
  const auto& m = meeting();
  for (auto _ : state) benchmark::DoNotOptimize(aurelo::AHCClustering().cluster(m.data.embeddings, 0.6));
}
BENCHMARK(BM_AHC)->Unit(benchmark::kMillisecond);

// Peer: every pairwise product of the embeddings as one BLAS call (the
// distances agglomerative clustering needs at least once).
void BM_GramMatrixBLAS(benchmark::State& state) {
  const std::vector<double> x = flat(meeting().data.embeddings);
  std::vector<double> gram(size_t(kEmbeddings) * kEmbeddings);
  for (auto _ : state) {
    accelerate::dgemm(Transpose::none, Transpose::transpose, kEmbeddings, kEmbeddings, 256, 1.0, x.data(), 256,
                      x.data(), 256, 0.0, gram.data(), kEmbeddings);
    benchmark::DoNotOptimize(gram.data());
  }
}
BENCHMARK(BM_GramMatrixBLAS)->Unit(benchmark::kMillisecond);

void BM_VBx(benchmark::State& state) {
  const auto& m = meeting();
  const aurelo::VBxClustering vbx = vbxClustering();
  for (auto _ : state) benchmark::DoNotOptimize(vbx.refine(m.rho, m.warmStart).gamma.data());
  state.counters["iterations"] = double(m.vbxIterations);
}
BENCHMARK(BM_VBx)->Unit(benchmark::kMillisecond);

// Peer: the BLAS products of as many VBx iterations alone, at the sizes of
// the run above (speaker sums, gammaᵀ·rho, rho·alphaᵀ, mixture weights).
void BM_VBxProductsBLAS(benchmark::State& state) {
  const auto& m = meeting();
  const size_t T = kEmbeddings, D = 128, S = size_t(*std::max_element(m.warmStart.begin(), m.warmStart.end()) + 1);
  const std::vector<double> rho = flat(m.rho), ones(T, 1.0);
  std::vector<double> gamma(T * S, 1.0 / double(S)), N(S), alpha(S * D), logp(T * S);
  for (auto _ : state) {
    for (size_t i = 0; i < m.vbxIterations; ++i) {
      accelerate::dgemv(Transpose::transpose, T, S, 1.0, gamma.data(), ones.data(), 0.0, N.data());
      accelerate::dgemm(Transpose::transpose, Transpose::none, S, D, T, 1.0, gamma.data(), S, rho.data(), D, 0.0,
                        alpha.data(), D);
      accelerate::dgemm(Transpose::none, Transpose::transpose, T, S, D, 1.0, rho.data(), D, alpha.data(), D, 0.0,
                        logp.data(), S);
      accelerate::dgemv(Transpose::transpose, T, S, 1.0, gamma.data(), ones.data(), 0.0, N.data());
    }
    benchmark::DoNotOptimize(logp.data());
  }
  state.counters["iterations"] = double(m.vbxIterations);
  state.counters["speakers"] = double(S);
}
BENCHMARK(BM_VBxProductsBLAS)->Unit(benchmark::kMillisecond);

void BM_KMeansTenSeeds(benchmark::State& state) {
  const auto& m = meeting();
  for (auto _ : state)
    for (uint64_t seed = 0; seed < 10; ++seed)
      benchmark::DoNotOptimize(aurelo::KMeansClustering::clusterWithCentroids(m.data.embeddings, kSpeakers, 100, seed));
}
BENCHMARK(BM_KMeansTenSeeds)->Unit(benchmark::kMillisecond);

// The whole clustering: training selection, AHC, VBx, centroids, assignment.
void BM_ClusterSpeakers(benchmark::State& state) {
  const auto& m = meeting();
  const aurelo::AppLogger logger("OfflineDiarizer");
  size_t speakers = 0;
  for (auto _ : state) {
    const auto out = aurelo::clusterSpeakers(m.timed, aurelo::OfflineDiarizerConfig::defaultConfig(), kPsi, logger);
    speakers = out.centroids.size();
    benchmark::DoNotOptimize(out.assignments.data());
  }
  state.counters["speakers"] = double(speakers);
}
BENCHMARK(BM_ClusterSpeakers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
