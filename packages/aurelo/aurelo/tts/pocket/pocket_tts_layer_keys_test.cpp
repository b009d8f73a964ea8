/*
 * Pins down how output names are found, ordered and rejected, for the layer keys and for the Mimi
 * decoder's state pairs. Two kinds of model feed the tests: ones written by PocketTtsModelBuilder
 * under a temporary home and loaded from disk, and scripted ones whose names and shapes are listed
 * in the test itself. Error cases compare the full description text, so a change of wording in a
 * DiscoveryError has to be made here too.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_layer_keys.h"
#include "aurelo/tts/pocket/pocket_tts_mimi_keys.h"
#include "aurelo/tts/pocket/pocket_tts_test_models.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Kind = PocketTtsLayerKeys::ModelKind;
using Strings = std::vector<std::string>;
using testing::Features;
using Shape = std::vector<int64_t>;

// Repeated here and not shared with the code under test, so a changed shape there makes these
// tests fail.
const Shape kCache = {2, 1, 512, 16, 64};
const Shape kPosition = {1};
const Shape kHidden = {1, 1, 1024};
const Shape kEos = {1, 1, 1};

// Takes outputs before inputs, the reverse of the ScriptedModel constructor it calls. Layer-key
// tests leave the inputs empty because discover() reads only outputs.
std::shared_ptr<coreml::MLModel> described(const Features& outputs, const Features& inputs = {}) {
  return testing::scriptedModel(std::make_shared<testing::ScriptedModel>(inputs, outputs));
}

class PocketTtsKeysTest : public support::TempHomeTest {};

TEST_F(PocketTtsKeysTest, DiscoversTheLayersOfTheStandInModels) {
  const auto root = tempHome.root();
  support::PocketTtsModelBuilder::writeCondPrefill(root / "cond_prefill.mlmodelc", 6);
  support::PocketTtsModelBuilder::writeFlowLMStep(root / "flowlm_step.mlmodelc", 6, 10);
  auto cond = coreml::MLModel::load(root / "cond_prefill.mlmodelc");
  auto flow = coreml::MLModel::load(root / "flowlm_step.mlmodelc");

  // The conditioning model numbers its caches 1, 3, ... 11 and the step model 2, 4, ... 12; both
  // series map to layers 0 to 5. Plain text order would put new_cache_11 straight after
  // new_cache_1.
  const auto condKeys = PocketTtsLayerKeys::discover(*cond, Kind::cond, 6, "cond_prefill");
  EXPECT_EQ(condKeys.cacheKeys,
            (Strings{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7", "new_cache_9", "new_cache_11"}));
  EXPECT_EQ(condKeys.positionKeys, (Strings{"new_position_0", "new_position_1", "new_position_2", "new_position_3",
                                            "new_position_4", "new_position_5"}));
  EXPECT_FALSE(condKeys.vCacheKeys);
  EXPECT_FALSE(condKeys.transformerOut);
  EXPECT_FALSE(condKeys.eosLogit);

  const auto flowKeys = PocketTtsLayerKeys::discover(*flow, Kind::flowlm, 6, "flowlm_step");
  EXPECT_EQ(flowKeys.cacheKeys,
            (Strings{"new_cache_2", "new_cache_4", "new_cache_6", "new_cache_8", "new_cache_10", "new_cache_12"}));
  EXPECT_EQ(flowKeys.transformerOut, "hidden");
  EXPECT_EQ(flowKeys.eosLogit, "eos");

  // The same model with the wrong layer count: 24 expected against 6 present fails at the cache
  // check, before positions are counted.
  try {
    PocketTtsLayerKeys::discover(*cond, Kind::cond, 24, "cond_prefill");
    // Reached only if nothing was thrown; without it a call that wrongly succeeds would pass the
    // test unnoticed.
    ADD_FAILURE() << "24 layers accepted";
  } catch (const PocketTtsLayerKeys::DiscoveryError& e) {
    EXPECT_EQ(e.description(), "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6");
  }
}

// The outputs are listed out of order on purpose. Caches 1, 3 and 11 have layers 0, 1 and 5, while
// "alpha" and "zeta" have none and follow by name. Positions sort by number, so pos_9 precedes
// pos_10 and pos_x comes last. The [1, 2] output fits no group and is ignored, which keeps both
// counts at 5.
TEST(PocketTtsLayerKeysTest, SortsAndClassifiesOutputsByShape) {
  auto model = described({{"new_cache_11", kCache}, {"pos_10", kPosition}, {"zeta", kCache}, {"new_cache_3", kCache},
                          {"pos_9", kPosition}, {"alpha", kCache}, {"new_cache_1", kCache}, {"pos_x", kPosition},
                          {"pos_2", kPosition}, {"pos_1", kPosition}, {"h", kHidden}, {"other", {1, 2}}});
  const auto keys = PocketTtsLayerKeys::discover(*model, Kind::cond, 5, "cond_prefill");
  EXPECT_EQ(keys.cacheKeys, (Strings{"new_cache_1", "new_cache_3", "new_cache_11", "alpha", "zeta"}));
  EXPECT_EQ(keys.positionKeys, (Strings{"pos_1", "pos_2", "pos_9", "pos_10", "pos_x"}));
  EXPECT_FALSE(keys.transformerOut);  // a conditioning model has none, whatever its shapes
}

// Each row breaks one check while passing those before it, which fixes the order in which problems
// are reported. The first row also lacks the flow-LM outputs and has too few positions, yet only
// its cache count is named.
TEST(PocketTtsLayerKeysTest, DiscoveryFailures) {
  struct Row {
    const char* name;
    Features outputs;
    Kind kind;
    int layers;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"cache count first", {{"c1", kCache}, {"p1", kPosition}}, Kind::flowlm, 2,
       "PocketTTS layer-key discovery on m: expected 2 cache outputs, found 1"},
      {"position count", {{"c1", kCache}, {"c2", kCache}, {"p1", kPosition}}, Kind::cond, 2,
       "PocketTTS layer-key discovery on m: 2 cache outputs but 1 position outputs"},
      {"no eos", {{"c1", kCache}, {"p1", kPosition}, {"h", kHidden}}, Kind::flowlm, 1,
       "PocketTTS m missing flowlm outputs (transformer=true, eos=false)"},
      {"neither", {{"c1", kCache}, {"p1", kPosition}}, Kind::flowlm, 1,
       "PocketTTS m missing flowlm outputs (transformer=false, eos=false)"},
  };
  for (const auto& row : rows) {
    // Adds the row's name to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(row.name);
    auto model = described(row.outputs);
    try {
      PocketTtsLayerKeys::discover(*model, row.kind, row.layers, "m");
      ADD_FAILURE() << "no error";
    } catch (const PocketTtsLayerKeys::DiscoveryError& e) {
      EXPECT_EQ(e.description(), row.text);
    }
  }
}

// Fixed names depend only on the layer count and the kind, so both kinds share their cache names
// and only the flow-LM one has the two extra outputs.
TEST(PocketTtsLayerKeysTest, NeuralEngineKeys) {
  const auto flow = PocketTtsLayerKeys::aneKeys(6, Kind::flowlm);
  EXPECT_EQ(flow.cacheKeys, (Strings{"new_k_cache0", "new_k_cache1", "new_k_cache2", "new_k_cache3", "new_k_cache4",
                                     "new_k_cache5"}));
  EXPECT_EQ(flow.vCacheKeys->back(), "new_v_cache5");
  EXPECT_EQ(flow.positionKeys.front(), "new_position0");
  EXPECT_EQ(flow.transformerOut, "transformer_out");
  EXPECT_EQ(flow.eosLogit, "is_eos");
  const auto cond = PocketTtsLayerKeys::aneKeys(6, Kind::cond);
  EXPECT_EQ(cond.cacheKeys, flow.cacheKeys);
  EXPECT_FALSE(cond.transformerOut);
  EXPECT_FALSE(cond.eosLogit);
}

// Runs both parsers over the same names to show where they differ: trailingNumber reads the end of
// any name, cacheLayerIndex only what directly follows "new_cache_". Thus "new_cache_11_x" has no
// trailing number but has layer 5, and "out_12" is the reverse case. The long run of nines does
// not fit in 64 bits and is refused, not clamped.
TEST(PocketTtsLayerKeysTest, TrailingNumbersAndCacheIndexes) {
  struct Row {
    const char* name;
    std::optional<int64_t> trailing;
    std::optional<int64_t> cacheIndex;
  };
  const std::vector<Row> rows = {
      {"out_12", 12, std::nullopt},
      {"new_cache_1", 1, 0},
      {"new_cache_2", 2, 0},
      {"new_cache_4", 4, 1},
      {"new_cache_0", 0, 0},
      {"new_cache_11_x", std::nullopt, 5},
      {"new_cache_", std::nullopt, std::nullopt},
      {"new_cache_a", std::nullopt, std::nullopt},
      {"plain", std::nullopt, std::nullopt},
      {"x\u0663", std::nullopt, std::nullopt},     // an Arabic-Indic digit is a number, not an ASCII one
      {"x1\u00BD", std::nullopt, std::nullopt},    // so is a fraction
      {"x99999999999999999999", std::nullopt, std::nullopt},
      {"42", 42, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(row.name), row.trailing);
    EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(row.name), row.cacheIndex);
  }
}

// The outputs run from out_7 to out_122 in steps of 5, one for each of the 24 canonical state
// names. Text order would place out_102 ahead of out_12 and out_7, so the pairs come out right
// only with numeric ordering.
TEST_F(PocketTtsKeysTest, MimiKeysOfTheStandInDecoder) {
  support::PocketTtsModelBuilder::writeMimiDecoder(tempHome.root() / "mimi_decoder.mlmodelc");
  auto model = coreml::MLModel::load(tempHome.root() / "mimi_decoder.mlmodelc");
  const auto keys = PocketTtsMimiKeys::discover(*model);
  EXPECT_EQ(keys.audioOutput, "audio");
  ASSERT_EQ(keys.stateMapping.size(), 24u);
  EXPECT_EQ(keys.stateShapes.size(), 24u);
  // "latent" is an input of the decoder but not a state, so it must not appear among the state
  // shapes.
  EXPECT_EQ(keys.stateShapes.count("latent"), 0u);
  for (size_t k = 0; k < 24; ++k) {
    EXPECT_EQ(keys.stateMapping[k].input, PocketTtsMimiKeys::canonicalStateNames()[k]);
    EXPECT_EQ(keys.stateMapping[k].output, "out_" + std::to_string(7 + 5 * k)) << k;  // out_7 before out_12
  }
}

TEST(PocketTtsMimiKeysTest, MatchingRules) {
  const Shape audio = {1, 1, 1920};
  const Shape small = {1, 2};
  {
    SCOPED_TRACE("same names win whatever the shapes");
    // The outputs [9] and [7] differ from the [1, 2] inputs, yet each pairs with the input of its
    // own name. The expected pairs start with upsample_partial although attn0_cache is listed
    // first among the outputs.
    auto model = described({{"attn0_cache", {9}}, {"audio_x", audio}, {"upsample_partial", {7}}},
                           {{"latent", {1, 32}}, {"upsample_partial", small}, {"attn0_cache", small}, {"extra", small}});
    const auto keys = PocketTtsMimiKeys::discover(*model);
    EXPECT_EQ(keys.audioOutput, "audio_x");
    ASSERT_EQ(keys.stateMapping.size(), 2u);
    EXPECT_EQ(keys.stateMapping[0], (PocketTtsMimiKeys::StatePair{"upsample_partial", "upsample_partial"}));
    EXPECT_EQ(keys.stateMapping[1], (PocketTtsMimiKeys::StatePair{"attn0_cache", "attn0_cache"}));
    EXPECT_EQ(keys.stateShapes.count("extra"), 1u);  // kept, never fed
  }
  {
    SCOPED_TRACE("equal shapes go by trailing number");
    // Both outputs fit both inputs, so shape alone cannot decide: the lower number, out_7, goes to
    // attn0_cache, the first pair, although attn0_offset and out_12 are listed first.
    auto model = described({{"out_12", small}, {"a", audio}, {"out_7", small}},
                           {{"attn0_offset", small}, {"attn0_cache", small}});
    const auto keys = PocketTtsMimiKeys::discover(*model);
    EXPECT_EQ(keys.stateMapping[0], (PocketTtsMimiKeys::StatePair{"attn0_cache", "out_7"}));
    EXPECT_EQ(keys.stateMapping[1], (PocketTtsMimiKeys::StatePair{"attn0_offset", "out_12"}));
  }
  // An audio output is present, so the failure can only come from the state input, whose shape [1,
  // 512, 16] has no match in [1, 3].
  try {
    PocketTtsMimiKeys::discover(*described({{"a", audio}, {"o", {1, 3}}}, {{"conv0_prev", {1, 512, 16}}}));
    ADD_FAILURE() << "unmatched accepted";
  } catch (const PocketTtsMimiKeys::DiscoveryError& e) {
    EXPECT_EQ(e.description(), "PocketTTS Mimi decoder: no output of shape [1, 512, 16] for state input 'conv0_prev'");
  }
  // [1, 1920] holds as many samples as [1, 1, 1920] but has another rank, and is not accepted as
  // audio.
  try {
    PocketTtsMimiKeys::discover(*described({{"a", {1, 1920}}}, {}));
    ADD_FAILURE() << "no audio accepted";
  } catch (const PocketTtsMimiKeys::DiscoveryError& e) {
    EXPECT_EQ(e.description(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
  }
}

}  // namespace
}  // namespace aurelo
