/*
 * Checks the PLDA projection and its score against a small model folder written for each test. The
 * written model is expected to multiply its input by one fixed scale, so the expected rows can be
 * worked out from the embeddings themselves. Failures are compared by their full text, which tells
 * apart a wrong length in a batch, a wrong length in a single call and a model without its output.
 */
#include "aurelo/diarizer/offline/plda_transform.h"

#include <random>

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "dispatch/cancellation_error.h"
#include "support/diarizer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using support::DiarizerModelBuilder;

class PLDATransformTest : public support::TempHomeTest {
 protected:
  // The folder is removed first because one test calls this twice with different options, and the
  // second model must not mix with files of the first.
  std::shared_ptr<coreml::MLModel> model(const support::DiarizerModelOptions& options = {}) {
    const auto folder = tempHome.root() / "PldaRho.mlmodelc";
    std::filesystem::remove_all(folder);
    DiarizerModelBuilder::writePldaRho(folder, options);
    return coreml::MLModel::load(folder);
  }
};

std::vector<std::vector<float>> randomEmbeddings(size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<std::vector<float>> rows(count, std::vector<float>(256));
  for (auto& row : rows)
    for (float& v : row) v = value(rng);
  return rows;
}

TEST_F(PLDATransformTest, ProjectsEveryEmbeddingInOrderAcrossBatches) {
  const PLDATransform plda(model(), std::vector<double>(128, 2.0));
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  std::mt19937 rng(3);
  const auto embeddings = randomEmbeddings(33, rng);  // a batch of 32 and one of 1
  const auto rows = plda.transform(embeddings);
  ASSERT_EQ(rows.size(), 33u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 128u);
    for (size_t d = 0; d < 128; ++d)
      ASSERT_DOUBLE_EQ(rows[i][d], double(embeddings[i][d] * DiarizerModelBuilder::kRhoScale)) << i << ", " << d;
  }
  // Row 32 is alone in the second batch. The single-embedding overload must give exactly the same
  // values.
  EXPECT_EQ(plda.transform(embeddings[32]), rows[32]);
  EXPECT_EQ(plda.phiParameters(), std::vector<double>(128, 2.0));
}

TEST_F(PLDATransformTest, RefusesWrongLengthsAMissingOutputAndHonoursCancellation) {
  const PLDATransform plda(model(), {});
  std::mt19937 rng(4);
  auto embeddings = randomEmbeddings(3, rng);
  embeddings[1].resize(255);
  try {
    plda.transform(embeddings);
    FAIL() << "accepted 255 values";
  } catch (const OfflineDiarizationError& e) {
    // The batch overload says "embeddings" and the single one below says "embedding", so the text
    // shows which check refused the input.
    EXPECT_EQ(e.description(), "Invalid configuration: Expected 256-dim embeddings, got 255");
  }
  try {
    plda.transform(embeddings[1]);
    FAIL() << "accepted 255 values";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Invalid configuration: Expected 256-dim embedding, got 255");
  }
  const PLDATransform noRho(model({.pldaGivesRho = false}), {});
  try {
    noRho.transform(embeddings[0]);
    FAIL() << "no rho output accepted";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Processing failed: PldaRho model did not produce rho output");
  }
  // The stop is requested before the call, and embeddings[0] still has 256 values, so only the
  // cancellation can make it throw.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(plda.transform(embeddings[0], stop.get_token()), dispatch::CancellationError);
}

TEST_F(PLDATransformTest, ScoreIsTheCosineOfRhoVectors) {
  const PLDATransform plda(model(), {});
  std::vector<double> a(128, 0.0), b(128, 0.0);
  // a has length 5 and b length 1, so their cosine is 3 / (5 · 1) = 0.6.
  a[0] = 3;
  a[1] = 4;
  b[0] = 1;
  EXPECT_DOUBLE_EQ(plda.score(a, a), 1);
  EXPECT_DOUBLE_EQ(plda.score(a, b), 0.6);
  // A zero vector has no direction; the expected score is 0, not the NaN of 0 / 0.
  EXPECT_EQ(plda.score(a, std::vector<double>(128, 0.0)), 0);
  // Two equal vectors would score 1, so the 0 here comes from the length of 127.
  EXPECT_EQ(plda.score(std::vector<double>(127, 1), std::vector<double>(127, 1)), 0);
}

}  // namespace
}  // namespace aurelo
