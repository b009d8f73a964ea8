/*
 * Exercises PocketTtsModelStore against a small language pack written into a temporary cache
 * folder. installPack() lays the pack down, store() builds a store over the same cache, and the
 * tests then call loadIfNeeded() and read the accessors. The accessors are checked before a load,
 * after a good one and after a failed one, because a failed load must leave the store empty. The
 * capture sink collects the log lines the tests compare, and notFound() turns an accessor's error
 * into its text.
 */
#include "aurelo/tts/pocket/pocket_tts_model_store.h"

#include <gtest/gtest.h>

#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_state_engine.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using coreml::MLComputeUnits;

constexpr const char* kRepo = "Sonhaus/pocket-tts-coreml";
constexpr int kLayers = 6;

// Returns the text of the PocketTTSError the action throws, so a test can compare it in one line.
// An error of another kind fails the test but its text is still returned; no throw at all fails
// and gives an empty string. Exceptions of other types are not caught here and end the test.
std::string notFound(const std::function<void()>& action) {
  try {
    action();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
    return e.text();
  }
  ADD_FAILURE() << "no modelNotFound";
  return "";
}

class PocketTtsModelStoreTest : public support::TempHomeTest {
 protected:
  // Members are built in declaration order, so the sink exists before scoped takes it, and scoped
  // is destroyed before the hub and the sink pointer.
  PocketTtsModelStoreTest() : hub(tempHome), capture(std::make_shared<oslog::CaptureSink>()), scoped(capture) {}

  fs::path cache() const { return tempHome.root() / "cache"; }
  // Has to match the folder the downloader derives from cache(): for "french_24l" that is
  // cache/Models/pocket-tts/v2.1/french_24l. With another path the pack would not be found and the
  // store would turn to the hub.
  fs::path languageRoot(const std::string& language = "english") const {
    return cache() / "Models" / "pocket-tts" / "v2.1" / language;
  }
  // A complete pack in the cache, with the Neural Engine names copied from the stand-ins.
  fs::path installPack(const std::string& language = "english") const {
    const fs::path root = languageRoot(language);
    testing::writePocketPack(root, kLayers);
    // overwrite_existing lets a test install the pack again over itself; without it the second
    // copy would throw on the files already there.
    fs::copy(root / "cond_prefill.mlmodelc", root / "cond_prefill_ane.mlmodelc", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(root / "flowlm_step.mlmodelc", root / "flowlm_step_ane.mlmodelc", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The 2 becomes the voice's cacheSeqLen, on which the prefill position checked further down
    // depends.
    support::writeText(root / "constants_bin" / "alba.safetensors", testing::pocketVoiceFile(kLayers, 2));
    return root;
  }
  PocketTtsModelStore store(Placement placement, Precision precision = Precision::fp16,
                            PocketTtsLanguage language = PocketTtsLanguage::english) const {
    // The store holds mutexes and const members and can be neither copied nor moved. Returning it
    // directly as a temporary constructs it in the caller's variable.
    return PocketTtsModelStore(language, cache(), precision, placement);
  }
  // Only entries of the store's own category count, so a similar line from the downloader cannot
  // satisfy a check.
  bool logged(const std::string& text) const {
    for (const auto& e : capture->entries())
      if (e.category == "PocketTtsModelStore" && e.message.find(text) != std::string::npos) return true;
    return false;
  }

  testing::FakeHub hub;
  std::shared_ptr<oslog::CaptureSink> capture;
  oslog::ScopedSink scoped;
};

TEST_F(PocketTtsModelStoreTest, GpuPlacementLoadsModelsKeysAndConstants) {
  installPack();
  auto s = store(Placement::gpu);
  s.loadIfNeeded();
  EXPECT_EQ(s.repoDir(), languageRoot());
  // Compares shared pointers: under the gpu placement one loaded model serves both the step and
  // the prefill.
  EXPECT_EQ(s.condStep(), s.condPrefill());
  EXPECT_TRUE(s.hasCondPrefill());
  EXPECT_EQ(s.flowlmStep()->name(), "flowlm_step");
  EXPECT_EQ(s.flowlmStep()->configuration().computeUnits, MLComputeUnits::all);
  EXPECT_EQ(s.mimiDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(s.condStepLayerKeys().cacheKeys.back(), "new_cache_11");
  EXPECT_EQ(s.condPrefillStepLayerKeys(), s.condStepLayerKeys());
  EXPECT_EQ(s.flowLMStepLayerKeys().eosLogit, "eos");
  EXPECT_EQ(s.mimiDecoderKeys().stateMapping.size(), 24u);
  EXPECT_EQ(s.constants()->bosEmbedding.size(), 32u);
  EXPECT_EQ(notFound([&] { s.stateModels(); }), "PocketTTS state models not loaded");
  // The log prints the compute units as a number: all shows as 2 here and cpuOnly as 0.
  EXPECT_TRUE(logged("Loaded flowlm_step.mlmodelc (computeUnits=2)"));
  EXPECT_TRUE(logged("Loaded mimi_decoder.mlmodelc (computeUnits=0)"));
  EXPECT_TRUE(logged("PocketTTS constants loaded"));
  EXPECT_EQ(PocketTtsModelStore::logger().subsystem(), "com.aurelo.tts");

  // The loaded pieces run together: a shipped voice prefilled, one step, one decode, one frame.
  const auto voice = s.voiceData("alba");
  // The snapshot brings 2 filled positions and the single 1024-value embedding adds 1, which gives
  // the position 3 below.
  auto state = PocketTtsSynthesizer::prefillKVCache(voice, {std::vector<float>(1024, 0)}, s.constants()->bosBeforeVoice,
                                                    *s.condStep(), s.condStepLayerKeys(), *s.condPrefill(),
                                                    s.condPrefillStepLayerKeys(), true);
  EXPECT_EQ(PocketTtsSynthesizer::cachePosition(state), 3);
  const auto step = PocketTtsSynthesizer::runFlowLMStep(PocketTtsSynthesizer::createNaNSequence(),
                                                        PocketTtsSynthesizer::createBosEmbedding(s.constants()->bosEmbedding),
                                                        state, *s.flowlmStep(), s.flowLMStepLayerKeys());
  // A fixed seed keeps the noise, and so the decoded latent, the same from run to run.
  SeededRNG rng(3);
  const auto latent = PocketTtsSynthesizer::flowDecode(*step.transformerOut, 0, *s.flowDecoder(), rng);
  auto mimi = PocketTtsSynthesizer::loadMimiInitialState(s.repoDir(), s.mimiDecoderKeys());
  EXPECT_EQ(PocketTtsSynthesizer::runMimiDecoder(latent, mimi, *s.mimiDecoder(), s.mimiDecoderKeys()).size(), 1920u);

  // Counted after the load, the voice lookup and the synthesis, so the 0 expected below covers all
  // three as well as the repeated load.
  const size_t requests = hub.server.requestCount();
  s.loadIfNeeded();
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_EQ(requests, 0u);
}

TEST_F(PocketTtsModelStoreTest, PlacementsAndPrecisionsPickTheirFiles) {
  installPack();
  auto int8 = store(Placement::gpu, Precision::int8);
  int8.loadIfNeeded();
  EXPECT_EQ(int8.flowlmStep()->name(), "flowlm_stepv2");

  installPack();  // the int8 load removed nothing, but keep the pack whole for the next stores
  // The placement outranks the precision here: int8 is asked for, yet the flow-LM model is
  // flowlm_step_ane and not flowlm_stepv2.
  auto ane = store(Placement::ane, Precision::int8);
  ane.loadIfNeeded();
  EXPECT_EQ(ane.flowlmStep()->name(), "flowlm_step_ane");
  EXPECT_EQ(ane.condStep()->name(), "cond_prefill_ane");
  EXPECT_EQ(ane.flowlmStep()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(ane.condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(kLayers, PocketTtsLayerKeys::ModelKind::cond));
  EXPECT_EQ(ane.flowLMStepLayerKeys().transformerOut, "transformer_out");

  auto state = store(Placement::aneState);
  state.loadIfNeeded();
  // This load succeeded, but it fills stateModels in place of the step models and their layer
  // keys, so those accessors still throw.
  EXPECT_EQ(notFound([&] { state.condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(notFound([&] { state.flowLMStepLayerKeys(); }), "PocketTTS flowlm_step layer keys not discovered");
  EXPECT_FALSE(state.hasCondPrefill());
  EXPECT_NO_THROW(state.mimiDecoder());
  EXPECT_NO_THROW(state.mimiDecoderKeys());
  EXPECT_NO_THROW(state.constants());
  const auto models = state.stateModels();
  EXPECT_EQ(models.prefill->configuration().functionName, "prefill");
  EXPECT_EQ(models.generate->configuration().functionName, "generate");
  PocketTtsStateEngine engine(models, kLayers);
  // One embedding of 1024 values is one position, so the engine moves from 0 to 1.
  engine.prefill(std::vector<float>(1024, 0), 1);
  EXPECT_EQ(engine.position(), 1);
  EXPECT_TRUE(logged("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
}

TEST_F(PocketTtsModelStoreTest, AFailedLoadLeavesTheStoreUnloadedAndIsRetried) {
  const fs::path root = installPack();
  // The tokenizer file is present, so the pack passes as cached, but the constants loader cannot
  // read it. The load therefore fails late, at the constants.
  support::writeText(root / "constants_bin" / "tokenizer.model", std::string(1, '\x0b'));
  auto s = store(Placement::gpu);
  EXPECT_THROW(s.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
  EXPECT_EQ(notFound([&] { s.condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(notFound([&] { s.mimiDecoderKeys(); }), "PocketTTS mimi_decoder keys not discovered");
  EXPECT_EQ(s.repoDir(), root);  // the pack itself was found

  // Rewrites the tokenizer, after which the same store object has to load in full.
  installPack();
  s.loadIfNeeded();
  EXPECT_NO_THROW(s.constants());
  EXPECT_NO_THROW(s.condStep());

  // A 24-layer language over 6-layer models fails discovery and stores nothing.
  installPack("french_24l");
  auto french = store(Placement::gpu, Precision::fp16, PocketTtsLanguage::french24L);
  EXPECT_THROW(french.loadIfNeeded(), PocketTtsLayerKeys::DiscoveryError);
  EXPECT_EQ(notFound([&] { french.flowlmStep(); }), "PocketTTS flowlm_step model not loaded");
  EXPECT_THROW(french.loadIfNeeded(), PocketTtsLayerKeys::DiscoveryError);  // tried again, not taken as loaded
}

TEST_F(PocketTtsModelStoreTest, VoicesAndTheEncoder) {
  installPack();
  auto s = store(Placement::gpu);
  EXPECT_EQ(notFound([&] { s.voiceData("alba"); }), "PocketTTS repository not loaded");
  EXPECT_EQ(notFound([&] { s.repoDir(); }), "PocketTTS repository not loaded");
  EXPECT_EQ(notFound([&] { s.mimiEncoder(); }), "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  // Any complete model folder will do under the encoder's name, since the encoder is loaded here
  // but never run.
  support::PocketTtsModelBuilder::writeFlowDecoder(cache() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
  EXPECT_FALSE(s.isMimiEncoderAvailable());  // the pack is not known yet

  s.loadIfNeeded();
  EXPECT_TRUE(s.isMimiEncoderAvailable());
  const auto first = s.voiceData("alba");
  // With the file gone, a second read would need a fetch. The equal length and the request count
  // of 0 show that the answer came from the store's voice cache.
  fs::remove(languageRoot() / "constants_bin" / "alba.safetensors");
  EXPECT_EQ(s.voiceData("alba").cacheSnapshot->cacheSeqLen, first.cacheSnapshot->cacheSeqLen);  // parsed once
  EXPECT_EQ(hub.server.requestCount(), 0u);

  s.loadMimiEncoderIfNeeded();
  EXPECT_EQ(s.mimiEncoder()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(hub.server.requestCount(), 0u);
}

}  // namespace
}  // namespace aurelo
