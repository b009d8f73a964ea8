// Shared models, and chunks that fail: what several recognisers on one set of
// models and a recogniser after a failed chunk give.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/asr/streaming/streaming_test_support.h"
#include "coreml/ml_model.h"
#include "log/log_sink.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::MultilingualModelOptions;
using support::StreamingModelBuilder;
using Manager = StreamingNemotronMultilingualAsrManager;

// Each pair is a token and its length in units. The expected texts show that token 0 yields no
// word and a language tag sets the detected language without being printed, so this speech reads
// "w5 w2 w9".
const std::vector<std::pair<int, int>> kSpeech{{0, 3}, {support::kSpanishTag, 2}, {5, 4}, {2, 3}, {9, 5}, {0, 30}};
// Shares no word or language with kSpeech, so state leaking between two recognisers would show up
// in the text.
const std::vector<std::pair<int, int>> kOtherSpeech{{support::kEnglishTag, 2}, {7, 9}, {0, 6}, {3, 20}, {11, 4}, {0, 9}};

// Feeds the speech in pieces of 4000 samples and returns the final text. The last piece is cut to
// what remains: 10000 samples would go in as 4000, 4000 and 2000. The manager is not reset first,
// so a caller reusing one must do that itself.
std::string streamed(Manager& asr, const std::vector<std::pair<int, int>>& speech) {
  const auto samples = support::toneSpeech(speech);
  for (size_t at = 0; at < samples.size(); at += 4000)
    asr.process(std::span<const float>(samples.data() + at, std::min<size_t>(4000, samples.size() - at)));
  return asr.finish();
}

// A model that runs the real one and fails the calls `fails` picks (counted
// from 1 over the model's life, warm-up included).
class FailingModel final : public coreml::MLModelImplementation {
 public:
  FailingModel(std::shared_ptr<coreml::MLModel> real, std::function<bool(int)> fails)
      : real_(std::move(real)), fails_(std::move(fails)) {}
  // The wrapper reports the real model's description, so whoever loads it sees the same inputs and
  // outputs.
  const coreml::MLModelDescription& description() const override { return real_->modelDescription(); }
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input,
                                                     const coreml::MLPredictionOptions& options) const override {
    // Checked before the real model runs, so a failing call has no effect on it.
    check();
    return real_->prediction(input, options);
  }
  // The state comes from the real model because the stateful `predict` hands it back to that same
  // model.
  std::shared_ptr<coreml::MLState> makeState() const override { return real_->makeState(); }
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input, coreml::MLState& state,
                                                     const coreml::MLPredictionOptions& options) const override {
    check();
    return real_->prediction(input, state, options);
  }

 private:
  // Both `predict` overloads count through here, so stateful and stateless calls share one
  // sequence. The increment comes first, which makes the first call number 1.
  void check() const {
    if (fails_(++calls_)) throw std::runtime_error("injected failure");
  }
  std::shared_ptr<coreml::MLModel> real_;
  std::function<bool(int)> fails_;
  // Mutable because `predict` is const, atomic so that calls from several threads each get a
  // number of their own.
  mutable std::atomic<int> calls_{0};
};

class MultilingualSharedTest : public support::TempHomeTest {
 protected:
  // The loader is shared by the whole process, so a registration left in place would outlive the
  // test and keep its wrapped model alive.
  ~MultilingualSharedTest() override {
    for (const fs::path& folder : registered_) coreml::MLModelLoader::shared().unregisterModel(folder);
  }

  // Tests that need two variants at once pass different names; the same name writes into the same
  // folder again.
  fs::path write(const MultilingualModelOptions& options, const std::string& name = "variant") const {
    const fs::path folder = tempHome.root() / name;
    StreamingModelBuilder::writeMultilingual(folder, options);
    return folder;
  }

  // `model` of `folder` now fails the calls `fails` picks.
  void failing(const fs::path& folder, const std::string& model, std::function<bool(int)> fails) {
    // The real model is loaded from a copy at a path of its own, such as
    // real/variant/joint.mlmodelc, so the registration made below for the original path does not
    // apply to it. The folder name in the path keeps copies from two variants apart.
    const fs::path real = tempHome.root() / "real" / folder.filename() / model;
    fs::create_directories(real.parent_path());
    fs::copy(folder / model, real, fs::copy_options::recursive);
    auto loaded = coreml::MLModel::load(real);
    // Each run of this factory makes a wrapper whose count starts afresh, while the loaded real
    // model is shared between them. The requested configuration is not used.
    coreml::MLModelLoader::shared().registerModel(folder / model, [loaded, fails](const coreml::MLModelConfiguration&) {
      return std::make_shared<FailingModel>(loaded, fails);
    });
    registered_.push_back(folder / model);
  }

  std::shared_ptr<oslog::CaptureSink> sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scopedSink{sink};

 private:
  std::vector<fs::path> registered_;
};

// Runs two streams at once on shared models and compares them with a recogniser that ran alone.
// Decoder state, encoder caches or language held in the shared record instead of in each manager
// would mix the two results.
TEST_F(MultilingualSharedTest, TwoRecognisersOnOneSetOfModelsDecodeTheirOwnStreams) {
  MultilingualModelOptions options;
  options.models = {"decoder", "joint", "joint_noencproj_batched"};
  const auto shared = Manager::preloadShared(write(options), std::nullopt);
  EXPECT_EQ(shared.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  Manager alone, first, second;
  alone.loadFromShared(shared);
  const std::string expectedOther = streamed(alone, kOtherSpeech);
  // Pinned to a literal so that the later comparison does not rest on a wrong reference.
  EXPECT_EQ(expectedOther, "w7 w3 w11");
  first.loadFromShared(shared);
  second.loadFromShared(shared);
  std::string firstText, secondText;
  std::thread a([&] { firstText = streamed(first, kSpeech); });
  std::thread b([&] { secondText = streamed(second, kOtherSpeech); });
  a.join();
  b.join();
  EXPECT_EQ(firstText, "w5 w2 w9");
  EXPECT_EQ(secondText, expectedOther);
  EXPECT_EQ(first.detectedLanguage(), "es");
  EXPECT_EQ(second.detectedLanguage(), "en");
  // Cleaning up one recogniser must leave the shared models usable by the other, which goes on to
  // decode a new stream after its reset.
  first.cleanup();
  second.reset();
  EXPECT_EQ(streamed(second, kSpeech), "w5 w2 w9");
}

// Holds when `config` can be assigned to. It has to be a template: there, an invalid assignment
// just makes the concept false, while the same expression on a concrete type would not compile.
template <typename Record>
concept ChangeableRecord = requires(Record& record) { record.config = record.config; };

// A record cannot be made but by the preload, nor changed afterwards: a
// chunk length of 0 slipped into one would make every recogniser loaded
// from it loop for ever.
TEST_F(MultilingualSharedTest, ARecordComesOnlyFromThePreloadAndCannotBeChanged) {
  EXPECT_FALSE(std::is_default_constructible_v<SharedNemotronMultilingualModels>);
  EXPECT_FALSE(ChangeableRecord<SharedNemotronMultilingualModels>);
  const auto shared = Manager::preloadShared(write({}), std::nullopt);
  EXPECT_GT(shared.config().chunkMelFrames, 0);
  Manager asr;
  asr.loadFromShared(shared);
  EXPECT_EQ(streamed(asr, kSpeech), "w5 w2 w9");
}

// Starts with a fused model and then loads a shared set without one, so a fused decoder left over
// from the first load would be noticed. The second half covers what the preload accepts and
// refuses.
TEST_F(MultilingualSharedTest, SharedLoadingReplacesEveryModelAndRefusesFoldersWithoutAPath) {
  Manager asr;
  MultilingualModelOptions fused;
  fused.models = {"decoder_joint"};
  asr.loadModels(write(fused, "fused"));
  EXPECT_TRUE(asr.loadedModels().decoderJoint);
  MultilingualModelOptions bare;
  bare.batchWindow = 4;
  bare.models = {"decoder", "joint", "joint_noencproj_batched"};
  asr.loadFromShared(Manager::preloadShared(write(bare, "bare"), std::nullopt));
  const auto loaded = asr.loadedModels();
  EXPECT_FALSE(loaded.decoderJoint);
  EXPECT_TRUE(loaded.decoder && loaded.joint && loaded.jointNoEncProjBatched);
  // The batch size reported after loading is the window the models were written with.
  EXPECT_EQ(loaded.jointNoEncProjBatchedK, 4);

  const auto lean = Manager::preloadShared(write(fused, "fused"), std::nullopt);
  EXPECT_TRUE(lean.decoderJoint() && !lean.decoder() && !lean.joint());
  bool leanLogged = false;
  for (const auto& entry : sink->entries())
    leanLogged |= entry.message == "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";
  EXPECT_TRUE(leanLogged);

  const fs::path broken = tempHome.root() / "broken";
  // Each row spoils a default variant in one way and gives the message that must follow. In the
  // last row the fused decoder is a decode path by itself, yet the batched joint still calls for
  // the bare decoder and joint.
  const struct {
    std::string name;
    std::function<void(MultilingualModelOptions&)> change;
    std::string description;
  } rows[] = {
      {"no metadata", [](auto& o) { o.omit.insert("metadata.json"); },
       "metadata.json not found at " + (broken / "metadata.json").string() + "."},
      {"no encoder", [](auto& o) { o.omit.insert("encoder.mlmodelc"); },
       "Neither encoder.mlmodelc nor encoder.mlpackage found in " + broken.string()},
      {"decoder alone", [](auto& o) { o.models = {"decoder"}; },
       "No decode path in " + broken.string() +
           ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc."},
      {"batched joint without the bare models", [](auto& o) { o.models = {"decoder_joint", "joint_noencproj_batched"}; },
       "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. Either "
       "add them or remove the smart-spec asset."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one folder, so it is removed first; otherwise a metadata.json from an earlier
    // row could satisfy the check under test. Removing a folder that does not exist yet is no
    // error.
    fs::remove_all(broken);
    MultilingualModelOptions options;
    row.change(options);
    StreamingModelBuilder::writeMultilingual(broken, options);
    try {
      Manager::preloadShared(broken, std::nullopt);
      ADD_FAILURE() << "preloaded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), "ASR processing failed: " + row.description);
    }
  }
}

TEST_F(MultilingualSharedTest, TwoRecognisersCompilingOnePackageAtOnceBothWorkAndItIsCompiledOnce) {
  MultilingualModelOptions options;
  // The decoder is left out here and written below as a package only, which forces a compile.
  options.models = {"joint"};
  const fs::path folder = write(options);
  StreamingModelBuilder::writeMultilingualDecoderPackage(folder, options);
  Manager first, second;
  std::thread a([&] { first.loadModels(folder); });
  std::thread b([&] { second.loadModels(folder); });
  a.join();
  b.join();
  EXPECT_EQ(streamed(first, kSpeech), "w5 w2 w9");
  EXPECT_EQ(streamed(second, kSpeech), "w5 w2 w9");
  EXPECT_TRUE(fs::exists(folder / "decoder.mlmodelc" / "model.mil"));
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();  // no copy left half-placed
  auto compiles = [&] {
    int count = 0;
    for (const auto& entry : sink->entries())
      count += entry.message == "Compiling decoder.mlpackage to .mlmodelc (first run only)...";
    return count;
  };
  const int compiled = compiles();
  // One or two are both right: the second thread may look for the bundle before or after the first
  // has put its copy in place. What counts is that the later load adds none.
  EXPECT_GE(compiled, 1);
  Manager third;
  third.loadModels(folder);
  EXPECT_EQ(compiles(), compiled);  // found compiled beside the package
  EXPECT_EQ(streamed(third, kSpeech), "w5 w2 w9");
}

// The shared driver's calls, on the multilingual recogniser.
struct Driven {
  // Held by reference, so the manager must outlive this adapter.
  Manager& asr;
  void appendAudio(const audio::PCMBuffer& buffer) { asr.appendAudio(buffer); }
  // An empty span adds no audio; it makes the recogniser work through what is already buffered.
  void processBufferedAudio() { asr.process(std::span<const float>()); }
  void process(const audio::PCMBuffer& buffer) { asr.process(buffer); }
  std::string finish() { return asr.finish(); }
  void reset() { asr.reset(); }
};

TEST_F(MultilingualSharedTest, ConcurrentProcessFinishAndResetStayConsistent) {
  MultilingualModelOptions options;
  options.models = {"decoder", "joint", "joint_noencproj_batched"};
  Manager asr;
  asr.loadModels(write(options));
  // Calls back into the recogniser from its own callback, which would deadlock if the callback ran
  // under a non-recursive lock that getTokenTimings also takes.
  asr.setPartialCallback([&](const std::string&) { (void)asr.getTokenTimings(); });
  Driven driven{asr};
  EXPECT_EQ(aurelo::testing::finishedTextsUnderContention(driven, support::toneSpeech(kSpeech), 900), "w5 w2 w9");
  aurelo::testing::processUnderResets(driven, support::toneSpeech(kSpeech), 3000);
  // The contended run can stop at any point of a stream, so the last check begins from a clean
  // one.
  asr.reset();
  EXPECT_EQ(streamed(asr, kSpeech), "w5 w2 w9");
}

// A chunk that fails midway leaves the stream as it was: fed again, it adds
// its words once. A failed lookahead only costs the next chunk its own
// encoder step.
TEST_F(MultilingualSharedTest, AFailedChunkIsDecodedAgainOnceAndAFailedPrefetchIsDropped) {
  const fs::path folder = write({});
  // Equality makes the failure happen once: the retry begins at call 13 and goes through.
  failing(folder, "joint.mlmodelc", [](int call) { return call == 12; });  // inside the first chunk
  Manager asr;
  asr.loadModels(folder);
  const auto samples = support::toneSpeech(kSpeech);
  EXPECT_THROW(asr.process(samples), std::runtime_error);
  // Anything decoded before the failing call must stay invisible, the language tag included.
  EXPECT_TRUE(asr.getTokenTimings().empty());
  EXPECT_EQ(asr.detectedLanguage(), std::nullopt);
  // No samples are passed again. The failed call has to have kept its audio for this one to
  // decode.
  asr.process(std::span<const float>());
  const auto [text, timings] = asr.finishWithTokenTimings();
  EXPECT_EQ(text, "w5 w2 w9");
  ASSERT_EQ(timings.size(), 3u);
  // Word 5 follows 3 + 2 = 5 units of speech, so a start of 0.40 s means 0.08 s a unit.
  EXPECT_NEAR(timings[0].startTime, 0.40, 1e-9);

  const fs::path other = write({}, "other");
  failing(other, "encoder.mlmodelc", [](int call) { return call == 3; });  // warm-up, chunk 1, then its lookahead
  Manager lookahead;
  lookahead.loadModels(other);
  // Must not throw: a failed lookahead is reported by a warning, and the encoder runs again for
  // that chunk as call 4.
  lookahead.process(samples);
  EXPECT_EQ(lookahead.finish(), "w5 w2 w9");
  bool warned = false;
  for (const auto& entry : sink->entries())
    warned |= entry.message.rfind("Next-chunk prefetch failed; the next chunk runs its own encoder", 0) == 0;
  EXPECT_TRUE(warned);
}

// The encoder's state changes in place, so keeping the audio is not enough to repeat a chunk whose
// joint failed after the encoder had run. Decoding must be refused until a reset, and the words
// must then appear once.
TEST_F(MultilingualSharedTest, AStatefulEncoderThatAdvancedInAFailedChunkNeedsAReset) {
  MultilingualModelOptions options;
  options.stateful = true;
  const fs::path folder = write(options);
  failing(folder, "joint.mlmodelc", [](int call) { return call == 12; });
  Manager asr;
  asr.loadModels(folder);
  const auto samples = support::toneSpeech(kSpeech);
  EXPECT_THROW(asr.process(samples), std::runtime_error);
  try {
    asr.process(std::span<const float>());
    ADD_FAILURE() << "decoded on an advanced state";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), "ASR processing failed: The stateful encoder advanced in a chunk that failed; "
                                   "call reset() before decoding more audio");
  }
  // The reset also has to drop the audio kept from the failed call, or feeding the samples again
  // would give the words twice.
  asr.reset();
  asr.process(samples);
  EXPECT_EQ(asr.finish(), "w5 w2 w9");
}

}  // namespace
}  // namespace aurelo
