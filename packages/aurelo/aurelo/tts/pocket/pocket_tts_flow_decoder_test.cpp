/*
 * Tests the flow decoder from two sides. The fixture runs a small built model from disk to show
 * that noise depends on the seed, the temperature and the number of earlier decodes; the scripted
 * models then answer with chosen outputs to show which one is read and which errors arise.
 */
#include "aurelo/tts/pocket/pocket_tts_flow_decoder.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_test_models.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using D = PocketTtsFlowDecoder;
using testing::processingText;

class PocketTtsFlowDecoderTest : public support::TempHomeTest {
 protected:
  // Runs before each fixture test, so each has a freshly written and loaded model in its own
  // temporary home.
  void SetUp() override {
    const auto file = tempHome.root() / "flow_decoder_fused.mlmodelc";
    support::PocketTtsModelBuilder::writeFlowDecoder(file);
    decoder = coreml::MLModel::load(file);
  }

  std::shared_ptr<coreml::MLModel> decoder;
};

TEST_F(PocketTtsFlowDecoderTest, NoiseFollowsTheSeed) {
  auto hidden = testing::filled({1, 1, 1024}, 3);
  // The built decoder adds the hidden value to the noise, so taking 3 off again leaves the noise.
  // Only the last latent is returned: with decodes = 2 it is the second one, drawn from where the
  // first left the generator.
  auto noiseOf = [&](uint64_t seed, float temperature, int decodes) {
    SeededRNG rng(seed);
    std::vector<float> latent;
    for (int k = 0; k < decodes; ++k) latent = D::flowDecode(*hidden, temperature, *decoder, rng);
    for (auto& v : latent) v -= 3;
    return latent;
  };
  EXPECT_EQ(noiseOf(7, 0.7f, 2), noiseOf(7, 0.7f, 2));
  EXPECT_NE(noiseOf(7, 0.7f, 2), noiseOf(7, 0.7f, 1));
  EXPECT_NE(noiseOf(7, 0.7f, 1), noiseOf(8, 0.7f, 1));
  // At temperature 0 the noise vanishes and the latent equals the hidden value, 3 - 3 = 0.
  EXPECT_EQ(noiseOf(7, 0, 1), std::vector<float>(32, 0.0f));
  // Each decode takes 64 uniform draws, even at temperature 0.
  SeededRNG decoded(7), drawn(7);
  D::flowDecode(*hidden, 0, *decoder, decoded);
  // 32 values at two draws each make 64. Equal states mean that the temperature of one decode
  // can't shift the noise of the next.
  for (int k = 0; k < 64; ++k) drawn.nextUnitFloat();
  EXPECT_EQ(decoded.state, drawn.state);
  for (float v : noiseOf(9, 4, 3)) EXPECT_TRUE(std::isfinite(v));
}

TEST(PocketTtsFlowDecoderOutputTest, OutputChoice) {
  using testing::ScriptedModel;
  // The hidden input is made as [1, 1, 1024], while the model takes [1, 1024]; flowDecode flattens
  // it in between.
  const testing::Features in = {{"transformer_out", {1, 1024}}, {"latent_init", {1, 32}}};
  // Its one output is not called latent_final, yet its values of 4 must come back.
  auto other = std::make_shared<ScriptedModel>(in, testing::Features{{"var_9", {1, 32}}},
                                               [](const coreml::MLFeatureProvider&) {
                                                 return std::make_shared<coreml::MLDictionaryFeatureProvider>(
                                                     std::map<std::string, coreml::MLFeatureValue>{
                                                         {"var_9", coreml::MLFeatureValue::featureValue(
                                                                       testing::filled({1, 32}, 4))}});
                                               });
  SeededRNG rng(1);
  auto hidden = testing::filled({1, 1, 1024}, 0);
  EXPECT_EQ(D::flowDecode(*hidden, 1, *testing::scriptedModel(other), rng), std::vector<float>(32, 4.0f));
  // An answer without outputs must raise the decoder's own error and not return an empty latent.
  auto none = std::make_shared<ScriptedModel>(in, testing::Features{}, [](const coreml::MLFeatureProvider&) {
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{});
  });
  EXPECT_EQ(processingText([&] { D::flowDecode(*hidden, 1, *testing::scriptedModel(none), rng); }),
            "Missing fused flow decoder latent_final output");
  // The declared outputs are empty here, but flowDecode goes by the names in the answer and finds
  // latent_final. It holds 8 values where 32 are needed, so the read fails instead of giving a
  // short latent.
  auto shortOut = std::make_shared<ScriptedModel>(in, testing::Features{}, [](const coreml::MLFeatureProvider&) {
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
        {"latent_final", coreml::MLFeatureValue::featureValue(testing::filled({1, 8}, 1))}});
  });
  EXPECT_EQ(processingText([&] { D::flowDecode(*hidden, 1, *testing::scriptedModel(shortOut), rng); }),
            "model output holds 8 values, expected 32");
}

}  // namespace
}  // namespace aurelo
