/*
 * Checks the key/value cache operations against exact numbers, some on states built by hand and
 * others by running small models. The fixture writes those models into a temporary home, loads
 * them and discovers their keys before each of its tests. Snapshots give each layer its own
 * position and give keys and values different numbers, so a mix-up of layers or halves shows in
 * the result. Refusals are compared by their full message, so rewording an error in the
 * synthesizer breaks these tests too.
 */
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"
#include "aurelo/tts/pocket/pocket_tts_test_models.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using Kind = PocketTtsLayerKeys::ModelKind;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The generated models, the key discovery and the snapshots must agree on this count, since
// prefill refuses a snapshot with another number of layers.
constexpr int kLayers = 6;

// Returns the error text for the caller to compare. If nothing is thrown it records a failure and
// returns an empty string; an exception of another type passes through to the test framework.
std::string processingFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    return e.text();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return "";
}

// Each layer holds 2048 floats per token: the first half is keys, set to 1, and the second is
// values, set to 2.
PocketTtsVoiceCacheSnapshot snapshot(int layers, int64_t seqLen) {
  PocketTtsVoiceCacheSnapshot s;
  s.cacheSeqLen = seqLen;
  for (int i = 0; i < layers; ++i) {
    PocketTtsVoiceCacheSnapshot::LayerCache layer;
    layer.cache.resize(size_t(seqLen) * 2048);
    for (size_t k = 0; k < layer.cache.size(); ++k) layer.cache[k] = k < layer.cache.size() / 2 ? 1.0f : 2.0f;
    // Offsets differ by layer, so snapshot(2, 3) starts layer 0 at 3 and layer 1 at 4. This shows
    // that a restore takes each layer's own offset.
    layer.offset = seqLen + i;
    s.layers.push_back(layer);
  }
  return s;
}

std::vector<std::vector<float>> rows(int count, float value) {
  return std::vector<std::vector<float>>(size_t(count), std::vector<float>(1024, value));
}

// The index is flat over the whole tensor, and the value is converted to float whatever the
// element type.
float element(const S::Tensor& t, int64_t k) { return float((*t)[k]); }

class PocketTtsModelPiecesTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    const fs::path root = tempHome.root();
    support::PocketTtsModelBuilder::writeCondPrefill(root / "cond_prefill.mlmodelc", kLayers);
    support::PocketTtsModelBuilder::writeFlowLMStep(root / "flowlm_step.mlmodelc", kLayers, 130);
    // The last argument makes this model return its transformer output in half precision. It is
    // run with flowKeys too, so its output names must match those of the first flow model.
    support::PocketTtsModelBuilder::writeFlowLMStep(root / "flowlm_step16.mlmodelc", kLayers, 130, true);
    support::PocketTtsModelBuilder::writeFlowDecoder(root / "flow_decoder_fused.mlmodelc");
    cond = coreml::MLModel::load(root / "cond_prefill.mlmodelc");
    flow = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
    flow16 = coreml::MLModel::load(root / "flowlm_step16.mlmodelc");
    decoder = coreml::MLModel::load(root / "flow_decoder_fused.mlmodelc");
    condKeys = PocketTtsLayerKeys::discover(*cond, Kind::cond, kLayers, "cond_prefill");
    flowKeys = PocketTtsLayerKeys::discover(*flow, Kind::flowlm, kLayers, "flowlm_step");
  }

  // The same model and keys serve as both the step model and the prefill model, so fast alone
  // decides which path runs and the two results can be compared.
  S::KVCacheState prefill(const PocketTtsVoiceData& voice, int textRows, bool fast,
                          std::optional<std::vector<float>> bos = std::vector<float>(1024, 1.0f)) {
    return S::prefillKVCache(voice, rows(textRows, 0.5f), bos, *cond, condKeys, *cond, condKeys, fast);
  }

  std::shared_ptr<coreml::MLModel> cond, flow, flow16, decoder;
  PocketTtsLayerKeys condKeys, flowKeys;
};

TEST(PocketTtsKVCacheTest, EmptyAndSnapshotStates) {
  const auto joint = S::emptyKVCacheState(2, false);
  EXPECT_EQ(joint.caches[1]->shape(), (std::vector<int64_t>{2, 1, 512, 16, 64}));
  EXPECT_FALSE(joint.vCaches);
  EXPECT_EQ(S::cachePosition(joint), 0);
  const auto split = S::emptyKVCacheState(2, true);
  EXPECT_EQ((*split.vCaches)[1]->shape(), (std::vector<int64_t>{1, 512, 16, 64}));

  // Keys at the start of plane 0, values at the start of plane 1, the rest zero.
  const auto restored = S::kvCacheStateFromSnapshot(snapshot(2, 3), 2, false);
  // First index of the value plane in the joint layout, 524288.
  const int64_t plane = 512 * 1024;
  // Three tokens of keys fill indices 0 to 3071; the next line checks that 3072 was left at zero.
  EXPECT_EQ(element(restored.caches[0], 3 * 1024 - 1), 1.0f);
  EXPECT_EQ(element(restored.caches[0], 3 * 1024), 0.0f);
  EXPECT_EQ(element(restored.caches[0], plane), 2.0f);
  EXPECT_EQ(element(restored.caches[0], plane + 3 * 1024), 0.0f);
  EXPECT_EQ(element(restored.positions[1], 0), 4.0f);
  const auto restoredSplit = S::kvCacheStateFromSnapshot(snapshot(2, 3), 2, true);
  EXPECT_EQ(element((*restoredSplit.vCaches)[0], 0), 2.0f);
  EXPECT_EQ(element(restoredSplit.caches[0], 0), 1.0f);

  // A snapshot of the full 512 tokens is accepted, and one token more is refused.
  EXPECT_NO_THROW(S::kvCacheStateFromSnapshot(snapshot(1, 512), 1, false));
  EXPECT_EQ(processingFailure([] { S::kvCacheStateFromSnapshot(snapshot(1, 513), 1, false); }),
            "voice snapshot seqLen 513 exceeds model capacity 512");
  EXPECT_EQ(processingFailure([] { S::kvCacheStateFromSnapshot(snapshot(6, 1), 24, false); }),
            "voice snapshot layer count 6 != model layer count 24");
  // Two tokens need 2 x 2048 = 4096 floats. Layer 0 is intact, so the message must name layer 1.
  auto shortLayer = snapshot(2, 2);
  shortLayer.layers[1].cache.pop_back();
  EXPECT_EQ(processingFailure([&] { S::kvCacheStateFromSnapshot(shortLayer, 2, false); }),
            "voice snapshot layer 1 has 4095 floats, expected 4096");
}

TEST(PocketTtsKVCacheTest, CloneCopiesEveryTensorInItsOwnType) {
  S::KVCacheState state;
  // Half precision on purpose: a clone that converted to float32 would keep the value but fail the
  // type check.
  state.caches.push_back(testing::filled({2, 3}, 1.5f, MLMultiArrayDataType::float16));
  state.vCaches.emplace();
  state.vCaches->push_back(testing::filled({4}, 2.5f));
  state.positions.push_back(testing::filled({1}, 7));
  const auto copy = S::cloneKVCacheState(state);
  EXPECT_NE(copy.caches[0]->dataPointer(), state.caches[0]->dataPointer());
  EXPECT_EQ(copy.caches[0]->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(element(copy.caches[0], 5), 1.5f);
  EXPECT_EQ(element((*copy.vCaches)[0], 3), 2.5f);
  // Writing to the source after the copy shows that the position buffer is not shared: the clone
  // must still read 7.
  state.positions[0]->setValue(0, 9);
  EXPECT_EQ(S::cachePosition(copy), 7);
}

TEST(PocketTtsKVCacheTest, CacheInputNamesByLayout) {
  S::Inputs joint;
  S::addCacheInputs(joint, S::emptyKVCacheState(2, false), 2);
  std::vector<std::string> names;
  for (const auto& [name, value] : joint) names.push_back(name);
  // The whole list is compared, so an extra input fails as well as a missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"cache0", "cache1", "position0", "position1"}));
  S::Inputs split;
  S::addCacheInputs(split, S::emptyKVCacheState(2, true), 2);
  names.clear();
  for (const auto& [name, value] : split) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"k_cache0", "k_cache1", "position0", "position1", "v_cache0",
                                             "v_cache1"}));
}

TEST_F(PocketTtsModelPiecesTest, PrefillAdvancesThePositionsByTheRowsFed) {
  PocketTtsVoiceData voice;
  voice.promptLength = 125;
  voice.audioPrompt.assign(125 * 1024, 0.25f);
  // Every layer of the stand-in adds (layer + 1) * the sum of what it was fed.
  const double fed = 1024.0 * (1.0 + 125 * 0.25 + 300 * 0.5);
  // Here fed is 1024 x (1 + 31.25 + 150) = 186624, so layer 0 should hold that and layer 5 six
  // times as much. Both paths must agree with it, which shows that the zero padding in batched
  // calls adds nothing.
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "batched" : "step by step");
    const auto state = prefill(voice, 300, fast);
    for (int i = 0; i < kLayers; ++i) {
      EXPECT_EQ(element(state.positions[size_t(i)], 0), 426.0f);  // BOS row + 125 frames + 300 rows
      // The tolerance grows with the expected value, since sums this large pick up rounding in
      // float arithmetic.
      EXPECT_NEAR(element(state.caches[size_t(i)], 12345), (i + 1) * fed, 1e-3 * (i + 1) * fed);
    }
  }
  // A snapshot needs no voice call; 300 text rows take two batched calls.
  PocketTtsVoiceData shipped;
  shipped.cacheSnapshot = snapshot(kLayers, 10);
  // Passing no BOS row shows that a snapshot does not need one.
  const auto state = prefill(shipped, 300, true, std::nullopt);
  EXPECT_EQ(element(state.positions[0], 0), 310.0f);
  // Layer 5 starts at 10 + 5 and takes the same 300 rows as layer 0, giving 315.
  EXPECT_EQ(element(state.positions[5], 0), 315.0f);

  // No voice and no text: no model call is made and the cache stays at 0.
  PocketTtsVoiceData silent;
  EXPECT_EQ(S::cachePosition(prefill(silent, 0, true)), 0);
}

TEST_F(PocketTtsModelPiecesTest, PrefillRefusals) {
  PocketTtsVoiceData voice;
  voice.promptLength = 2;
  voice.audioPrompt.assign(2 * 1024, 0.25f);
  EXPECT_EQ(processingFailure([&] { prefill(voice, 1, true, std::nullopt); }),
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the Aurelo #592 fix).");
  EXPECT_EQ(processingFailure([&] { prefill(voice, 1, false, std::vector<float>(1023)); }),
            "bos_before_voice has 1023 floats, expected 1024");
  // One float short leaves 2047 / 1024 = 1 whole row, fewer than the 2 claimed, so a partial last
  // row does not count.
  voice.audioPrompt.pop_back();
  EXPECT_EQ(processingFailure([&] { prefill(voice, 1, true); }), "voice prompt has 2047 floats, expected 2048");

  PocketTtsVoiceData shipped;
  // Twelve slots are left after position 500, so 13 rows are refused and 12 fit.
  shipped.cacheSnapshot = snapshot(kLayers, 500);
  EXPECT_EQ(processingFailure([&] { prefill(shipped, 13, true); }),
            "Prefill of 13 tokens at position 500 exceeds the KV cache capacity 512");
  EXPECT_EQ(S::cachePosition(prefill(shipped, 12, false)), 512);  // exactly full is fine
}

TEST_F(PocketTtsModelPiecesTest, FlowLMStepsAdvanceAndReportEndOfSpeech) {
  PocketTtsVoiceData shipped;
  shipped.cacheSnapshot = snapshot(kLayers, 126);
  // Two text rows after a voice of 126 bring layer 0 to 128, the start for the numbers below.
  auto state = prefill(shipped, 2, true);
  ASSERT_EQ(S::cachePosition(state), 128);
  const auto sequence = S::createNaNSequence();
  const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.5f));
  for (int step = 0; step < 3; ++step) {
    const auto result = S::runFlowLMStep(sequence, bos, state, *flow, flowKeys);
    // The logit follows the position before the step: -2, -1 and 0 for positions 128, 129 and 130.
    // It would be off by one if the cache had not advanced between steps.
    EXPECT_EQ(result.eosLogit, float(128 + step - 130));
    EXPECT_EQ(element(result.transformerOut, 1023), float(128 + step + 16));
    // Layer i started at 128 + i and has now taken step + 1 steps.
    for (int i = 0; i < kLayers; ++i) EXPECT_EQ(element(state.positions[size_t(i)], 0), float(129 + step + i));
  }

  // A transformer output in half precision is converted, not read as float32.
  SeededRNG rng(1);
  // Three steps have run, so this one starts at position 131, which is where the expected latent
  // gets its 131.
  const auto half = S::runFlowLMStep(sequence, bos, state, *flow16, flowKeys);
  EXPECT_EQ(half.transformerOut->dataType(), MLMultiArrayDataType::float16);
  const auto latent = S::flowDecode(*half.transformerOut, 0, *decoder, rng);
  EXPECT_EQ(latent, std::vector<float>(32, float(131 + 16)));

  // A snapshot of length 0 is valid and gives zeroed caches; the positions are then set to 512 by
  // hand to reach the full state without running 512 steps.
  auto full = S::kvCacheStateFromSnapshot(snapshot(kLayers, 0), kLayers, false);
  for (auto& position : full.positions) position->setValue(0, 512);
  EXPECT_EQ(processingFailure([&] { S::runFlowLMStep(sequence, bos, full, *flow, flowKeys); }),
            "flowlm_step: KV cache full at position 512");
  auto keysWithoutEos = flowKeys;
  keysWithoutEos.eosLogit.reset();
  EXPECT_EQ(processingFailure([&] { S::runFlowLMStep(sequence, bos, state, *flow, keysWithoutEos); }),
            "flowlm_step layer keys missing transformer/eos outputs");
  // One wrong name at layer 2 must be reported by that name and not pass as an empty tensor.
  auto keysWithWrongCache = flowKeys;
  keysWithWrongCache.cacheKeys[2] = "nope";
  EXPECT_EQ(processingFailure([&] { S::runFlowLMStep(sequence, bos, state, *flow, keysWithWrongCache); }),
            "Missing flowlm_step cache output: nope");
}

}  // namespace
}  // namespace aurelo

namespace aurelo {
namespace {

// A Neural Engine flow-LM step: split caches in, the fixed names out.
TEST(PocketTtsKVCacheTest, SplitLayoutStepSendsAndReadsBothCaches) {
  constexpr int layers = 2;
  const auto keys = PocketTtsLayerKeys::aneKeys(layers, PocketTtsLayerKeys::ModelKind::flowlm);
  std::set<std::string> sent;
  // The callback holds references to sent and layers, so those locals must live as long as the
  // model is used, including the last call in this test.
  auto model = std::make_shared<testing::ScriptedModel>(
      testing::Features{}, testing::Features{}, [&](const coreml::MLFeatureProvider& input) {
        sent = input.featureNames();
        std::map<std::string, coreml::MLFeatureValue> out;
        auto add = [&](const std::string& name, S::Tensor t) { out[name] = coreml::MLFeatureValue::featureValue(t); };
        add("transformer_out", testing::filled({1, 1, 1024}, 1));
        add("is_eos", testing::filled({1}, -5));
        // Keys come back as 3 and values as 4, so storing one in the place of the other would
        // show.
        for (int i = 0; i < layers; ++i) {
          add("new_k_cache" + std::to_string(i), testing::filled({1, 512, 16, 64}, 3, MLMultiArrayDataType::float16));
          add("new_v_cache" + std::to_string(i), testing::filled({1, 512, 16, 64}, 4, MLMultiArrayDataType::float16));
          add("new_position" + std::to_string(i), testing::filled({1}, 1));
        }
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(out);
      });
  auto state = S::emptyKVCacheState(layers, true);
  const auto result = S::runFlowLMStep(S::createNaNSequence(), S::createBosEmbedding(std::vector<float>(32)), state,
                                       *testing::scriptedModel(model), keys);
  // The exact set also proves that bos_emb was not sent, although the step was given one.
  EXPECT_EQ(sent, (std::set<std::string>{"k_cache0", "k_cache1", "position0", "position1", "sequence", "v_cache0",
                                         "v_cache1"}));
  EXPECT_EQ(result.eosLogit, -5.0f);
  EXPECT_EQ(element((*state.vCaches)[1], 7), 4.0f);
  EXPECT_EQ(element(state.caches[1], 7), 3.0f);
  // Returned half-precision caches are copied as they are.
  const auto copy = S::cloneKVCacheState(state);
  EXPECT_EQ((*copy.vCaches)[0]->dataType(), MLMultiArrayDataType::float16);
  // The last of the 512 x 16 x 64 = 524288 elements, so a copy that stopped short would be
  // noticed.
  EXPECT_EQ(element((*copy.vCaches)[0], 524287), 4.0f);

  auto missingV = keys;
  (*missingV.vCacheKeys)[1] = "gone";
  // Layer 0 still finds its value cache, so the failure comes from the second layer, after its key
  // cache and position were read.
  EXPECT_EQ(processingFailure([&] {
              S::runFlowLMStep(S::createNaNSequence(), S::createBosEmbedding(std::vector<float>(32)), state,
                               *testing::scriptedModel(model), missingV);
            }),
            "Missing flowlm_step v-cache output: gone");
}

}  // namespace
}  // namespace aurelo
