/*
 * Exercises the state engine at three levels. Tests built on the fixture load a generated
 * six-layer model package and check cache contents, positions and frames through real prefill and
 * generate calls. The snapshot test needs no model and checks the conversion from voice data with
 * its refusals. The error test uses an in-memory stub whose state type, state shape and outputs
 * can be made wrong one at a time. Caches are compared as half bit patterns, so expected values
 * are chosen to be exact in half precision.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_state_engine.h"
#include "coreml/half.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Engine = PocketTtsStateEngine;
using coreml::MLMultiArrayDataType;

constexpr int kLayers = 6;
// Equals the prefilled row count in the frame test, so the end-of-speech logit there starts at 0
// and matches the step number.
constexpr float kEosAt = 300;

// Loads the same package twice, once per function name. The engine makes its state from generate
// and also hands it to prefill, so both must describe the same state buffers.
PocketTtsStateModels loadStateModels(const fs::path& package) {
  PocketTtsStateModels models;
  coreml::MLModelConfiguration prefill, generate;
  prefill.computeUnits = generate.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  prefill.functionName = "prefill";
  generate.functionName = "generate";
  models.prefill = coreml::MLModel::load(package, prefill);
  models.generate = coreml::MLModel::load(package, generate);
  return models;
}

// A whole cache buffer of one value, ready for direct comparison with a snapshot's buffer.
std::vector<std::uint16_t> filledHalf(float value) {
  return std::vector<std::uint16_t>(size_t(Engine::kBufferCount), coreml::floatToHalf(value));
}

// A generate function with the given states and outputs, for the failure paths.
class StubModel : public coreml::MLModelImplementation {
 public:
  // Declares the state of a single layer, so engines built on this stub must use a layer count of
  // 1.
  StubModel(MLMultiArrayDataType stateType, std::vector<int64_t> stateShape, bool giveEos)
      : giveEos_(giveEos) {
    for (const char* name : {"k_cache0", "v_cache0"}) {
      coreml::MLFeatureDescription d;
      d.name = name;
      d.type = coreml::MLFeatureType::state;
      d.multiArrayConstraint = coreml::MLMultiArrayConstraint{stateShape, stateType, {}};
      description_.stateDescriptionsByName[name] = d;
    }
  }
  const coreml::MLModelDescription& description() const override { return description_; }
  // The engine has to pass its state with each prediction; a call without it fails the test
  // through this exception.
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider&,
                                                     const coreml::MLPredictionOptions&) const override {
    throw std::runtime_error("stateless call");
  }
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider&, coreml::MLState&,
                                                     const coreml::MLPredictionOptions&) const override {
    std::map<std::string, coreml::MLFeatureValue> out;
    out["latent_final"] = coreml::MLFeatureValue::featureValue(
        std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 32}, MLMultiArrayDataType::float32));
    // Leaving the entry out altogether makes the engine's lookup of is_eos come back without a
    // value.
    if (giveEos_)
      out["is_eos"] = coreml::MLFeatureValue::featureValue(
          std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::float32));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(out);
  }

 private:
  coreml::MLModelDescription description_;
  bool giveEos_;
};

PocketTtsStateModels stubModels(MLMultiArrayDataType type, std::vector<int64_t> shape, bool giveEos = true) {
  auto model = std::make_shared<coreml::MLModel>("stub", coreml::MLModelConfiguration{},
                                                 std::make_shared<StubModel>(type, std::move(shape), giveEos));
  // One stub stands in for both functions, as these tests never depend on prefill behaving
  // differently from generate.
  return {model, model};
}

// Keys are 0.5 and values 0.25, so swapped halves would show. Offsets run 40, 41 and so on, which
// reveals which layer supplies the position. With t = 3 a layer has 6144 floats, the first 3072 of
// them keys.
PocketTtsVoiceCacheSnapshot voiceSnapshot(int layers, int64_t t) {
  PocketTtsVoiceCacheSnapshot s;
  s.cacheSeqLen = t;
  for (int i = 0; i < layers; ++i)
    s.layers.push_back({std::vector<float>(size_t(t) * 2048, 0.5f), 40 + i});
  for (auto& layer : s.layers)
    for (size_t k = layer.cache.size() / 2; k < layer.cache.size(); ++k) layer.cache[k] = 0.25f;
  return s;
}

class PocketTtsStateEngineTest : public support::TempHomeTest {
 protected:
  // Writes the package anew for each test, so no test sees another's files.
  void SetUp() override {
    package = tempHome.root() / "pocket_state.mlmodelc";
    support::PocketTtsModelBuilder::writeStateModel(package, kLayers, kEosAt);
  }
  fs::path package;
};

TEST_F(PocketTtsStateEngineTest, PrefillAndFramesShareTheStateAndCountPositions) {
  Engine engine(loadStateModels(package), kLayers);
  // Zero tokens must return before the model is called, even with an empty conditioning array.
  engine.prefill({}, 0);
  EXPECT_EQ(engine.position(), 0);
  EXPECT_EQ(engine.captureSnapshot().kBuffers[0], filledHalf(0));  // nothing was called

  // 300 rows of sum 1 each: two calls (256 and 44 rows) that add (i + 1) * 300 to layer i.
  engine.prefill(std::vector<float>(300 * 1024, 1.0f / 1024), 300);
  EXPECT_EQ(engine.position(), 300);
  const auto prefilled = engine.captureSnapshot();
  for (int i = 0; i < kLayers; ++i) {
    // The largest expected value is 300 * 6 = 1800. Half precision holds every integer up to 2048
    // exactly, so comparing bit patterns is sound.
    EXPECT_EQ(prefilled.kBuffers[size_t(i)], filledHalf(300.0f * float(i + 1))) << i;
    EXPECT_EQ(prefilled.vBuffers[size_t(i)], filledHalf(300.0f * float(i + 1))) << i;
  }

  // latent = noise + sequence + position + k_cache0[0]; is_eos = position - 300.
  for (int step = 0; step < 3; ++step) {
    const auto frame = engine.generateFrame(std::vector<float>(32, 1), std::vector<float>(32, 0.5f));
    // The first frame gives 0.5 + 1 + 300 + 300 = 601.5, then one more per step as the position
    // grows; the cache term stays at 300.
    EXPECT_EQ(frame.latent, std::vector<float>(32, 1.5f + float(300 + step) + 300));
    EXPECT_EQ(frame.eosLogit, float(step));
    EXPECT_EQ(engine.position(), float(301 + step));
  }

  engine.resetToZero();
  auto zero = engine.captureSnapshot();
  EXPECT_EQ(zero.position, 0);
  // Index 5 is the last of the six layers, so this also shows that the clearing loop reaches the
  // end.
  EXPECT_EQ(zero.kBuffers[5], filledHalf(0));
  EXPECT_EQ(zero.vBuffers[5].size(), size_t(Engine::kBufferCount));

  // The snapshot was taken before the three frames, so this must bring back position 300 as well
  // as the caches.
  engine.reset(prefilled);
  EXPECT_EQ(engine.captureSnapshot(), prefilled);
  // With zero inputs the result is position 300 plus cache value 300, so it is right only if both
  // were restored.
  EXPECT_EQ(engine.generateFrame(std::vector<float>(32, 0), std::vector<float>(32, 0)).latent[0], 600.0f);
}

TEST_F(PocketTtsStateEngineTest, RefusesWhatDoesNotFitTheCache) {
  Engine engine(loadStateModels(package), kLayers);
  auto snapshot = Engine::fp16Snapshot(voiceSnapshot(kLayers, 1), kLayers);
  // Overwrites the position to get near the limit without prefilling 500 rows; reset takes it as
  // given, whatever the buffers contain.
  snapshot.position = 500;
  engine.reset(snapshot);
  try {
    // 500 + 13 = 513 is one past the capacity.
    engine.prefill(std::vector<float>(13 * 1024), 13);
    ADD_FAILURE() << "overflowing prefill accepted";
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.text(), "Prefill of 13 tokens at position 500 exceeds the KV cache capacity 512");
  }
  // 500 + 12 = 512 fills the cache exactly, which is allowed. It also shows that the refused call
  // left the position at 500.
  engine.prefill(std::vector<float>(12 * 1024), 12);
  EXPECT_EQ(engine.position(), 512);
  // A full cache still refuses the next frame, and the position must not move.
  EXPECT_THROW(engine.generateFrame(std::vector<float>(32), std::vector<float>(32)), PocketTTSError);
  EXPECT_EQ(engine.position(), 512);
}

TEST(PocketTtsStateSnapshotTest, ConvertsVoiceSnapshots) {
  // The largest accepted length: all 512 rows are filled and no zero padding remains.
  const auto full = Engine::fp16Snapshot(voiceSnapshot(2, 512), 2);
  EXPECT_EQ(full.kBuffers[1], filledHalf(0.5f));
  EXPECT_EQ(full.vBuffers[1], filledHalf(0.25f));
  EXPECT_EQ(full.position, 40);
  const auto partial = Engine::fp16Snapshot(voiceSnapshot(2, 3), 2);
  // Checks both sides of the boundary for t = 3: index 3071 is the last converted key and index
  // 3072 the first padded zero.
  EXPECT_EQ(coreml::halfToFloat(partial.kBuffers[0][3 * 1024 - 1]), 0.5f);
  EXPECT_EQ(partial.kBuffers[0][3 * 1024], 0);
  EXPECT_EQ(coreml::halfToFloat(partial.vBuffers[0][0]), 0.25f);
  // A length of 0 is valid. The caches are all zero, yet the position is still the first layer's
  // offset.
  const auto empty = Engine::fp16Snapshot(voiceSnapshot(2, 0), 2);
  EXPECT_EQ(empty.kBuffers[0], filledHalf(0));
  EXPECT_EQ(empty.position, 40);

  struct Row {
    PocketTtsVoiceCacheSnapshot snapshot;
    int layers;
    const char* text;
  };
  auto shortLayer = voiceSnapshot(2, 2);
  // One float too many: 2 * 2048 = 4096 becomes 4097. Damaging the second layer shows that the
  // size check covers more than the first and names the right index.
  shortLayer.layers[1].cache.push_back(1);
  // Each row passes the checks that come before the one it targets, so the messages also pin the
  // order: layer count, capacity, layer size.
  const std::vector<Row> rows = {
      {voiceSnapshot(1, 513), 1, "voice snapshot seqLen 513 exceeds capacity 512"},
      {voiceSnapshot(6, 1), 24, "voice snapshot layer count 6 != model layer count 24"},
      {shortLayer, 2, "voice snapshot layer 1 has 4097 floats, expected 4096"},
  };
  for (const auto& row : rows) {
    try {
      Engine::fp16Snapshot(row.snapshot, row.layers);
      ADD_FAILURE() << row.text;
    } catch (const PocketTTSError& e) {
      EXPECT_EQ(e.text(), row.text);
    }
  }
}

TEST(PocketTtsStateEngineErrorsTest, StateBuffersAndOutputs) {
  using StateError = Engine::StateError;
  // Returns the caught error so that its fields can be examined. Other exception types pass
  // through and fail the test. ADD_FAILURE does not leave the lambda, hence the placeholder return
  // after it.
  auto failure = [](Engine& engine, const std::function<void(Engine&)>& action) {
    try {
      action(engine);
    } catch (const StateError& e) {
      return e;
    }
    ADD_FAILURE() << "no StateError";
    return StateError::missingOutput("");
  };
  // The element count is right, 512 * 16 * 64 = 524288, so the float32 type alone causes the
  // refusal. The name is k_cache0 because that buffer is written first.
  Engine single(stubModels(MLMultiArrayDataType::float32, {1, 512, 16, 64}), 1);
  auto e = failure(single, [](Engine& engine) { engine.resetToZero(); });
  EXPECT_EQ(e.kind(), StateError::Kind::unsupportedStateLayout);
  EXPECT_EQ(e.name(), "k_cache0");

  // Here the type is right and the size is not: 4 * 16 * 64 = 4096 elements.
  Engine small(stubModels(MLMultiArrayDataType::float16, {1, 4, 16, 64}), 1);
  e = failure(small, [](Engine& engine) { engine.resetToZero(); });
  EXPECT_EQ(e.kind(), StateError::Kind::stateBufferMismatch);
  EXPECT_EQ(e.expected(), 524288);
  EXPECT_EQ(e.actual(), 4096);
  EXPECT_EQ(small.position(), 0);

  // State and latent output are valid, so the call gets as far as the is_eos check.
  Engine noEos(stubModels(MLMultiArrayDataType::float16, {1, 512, 16, 64}, false), 1);
  e = failure(noEos, [](Engine& engine) { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); });
  EXPECT_EQ(e.kind(), StateError::Kind::missingOutput);
  EXPECT_EQ(e.name(), "is_eos");
  // The model has run by then, but a frame without its logit must not advance the position.
  EXPECT_EQ(noEos.position(), 0);

  // Covers packed strides, strides in the reverse order, and a stride list shorter than the shape.
  EXPECT_TRUE(Engine::isContiguous({2, 3}, {3, 1}));
  EXPECT_FALSE(Engine::isContiguous({2, 3}, {1, 2}));
  EXPECT_FALSE(Engine::isContiguous({2, 3}, {3}));
}

}  // namespace
}  // namespace aurelo
