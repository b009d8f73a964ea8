// The detector's chunk inference: chunk shaping, the recurrent state carried
// between chunks, output lookup, errors, batch forms and model loading.
#include "aurelo/vad/vad_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/vad/vad_test_model.h"
#include "coreml/ml_error.h"
#include "foundation/file_io.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedVadModel;
using testing::scriptedAudio;
using VadFileTest = support::TempHomeTest;

// The pointer is shared, so a test can hand the script to a manager and still read from it
// afterwards what the model was given.
std::shared_ptr<ScriptedVadModel> scripted(ScriptedVadModel::Options options = {}) {
  return std::make_shared<ScriptedVadModel>(std::move(options));
}

// Checks both the case and the whole text of the error. A body that returns normally fails the
// test, and an exception of another type is not caught here, so it ends the test as an unexpected
// one.
template <typename Body>
void expectVadError(Body&& body, VadError::Case expected, const std::string& description) {
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const VadError& e) {
    EXPECT_EQ(e.errorCase(), expected);
    EXPECT_EQ(e.description(), description);
  }
}

TEST(VadManager, ShapesEveryChunkToExactly4096Samples) {
  // The last sample differs from the other 99, so filling with the last sample (0.5) can be told
  // from filling with any earlier one (0.25) or with zeros.
  std::vector<float> hundred(100, 0.25f);
  hundred.back() = 0.5f;
  std::vector<float> long5000(5000);
  // A rising ramp gives each sample its own value, so taking the wrong 4096 samples, such as the
  // last ones, would show.
  for (size_t k = 0; k < long5000.size(); ++k) long5000[k] = float(k);
  struct Row {
    const char* name;
    std::vector<float> chunk;
    std::vector<float> expected;  // the 4096 samples the model sees
  };
  // The resize keeps the 100 given samples and adds 3,996 copies of 0.5.
  std::vector<float> hundredSeen(hundred);
  hundredSeen.resize(4096, 0.5f);
  const std::vector<Row> rows{
      {"short chunk repeats its last sample", hundred, hundredSeen},
      {"empty chunk is zeros", {}, std::vector<float>(4096, 0.0f)},
      {"long chunk keeps its first 4096", long5000, std::vector<float>(long5000.begin(), long5000.begin() + 4096)},
  };
  auto model = scripted();
  VadManager manager(VadConfig{}, ScriptedVadModel::model(model));
  // One manager serves all rows and no state is passed. The first row ends in samples of 0.5, so a
  // context kept inside the manager would break the check for 64 leading zeros in the second row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const VadResult result = manager.processChunk(row.chunk);
    const std::vector<float> seen = model->lastAudio();
    // The model input is 64 samples of context followed by the 4,096 of the chunk, 4,160 in all.
    ASSERT_EQ(seen.size(), 4160u);
    EXPECT_EQ(std::vector<float>(seen.begin(), seen.begin() + 64), std::vector<float>(64, 0.0f));
    EXPECT_EQ(std::vector<float>(seen.begin() + 64, seen.end()), row.expected);
    // The context handed on is the tail of the shaped chunk, not of the caller's samples: 64
    // copies of 0.5 for the short chunk, and samples 4032 to 4095 of the long one, although it
    // runs to 4999.
    EXPECT_EQ(std::vector<float>(result.outputState.context.begin(), result.outputState.context.end()),
              std::vector<float>(row.expected.end() - 64, row.expected.end()));
  }
}

TEST(VadManager, VoiceAtOrAboveTheThreshold) {
  VadManager manager(VadConfig{}, ScriptedVadModel::model(scripted()));
  // The rows sit on both sides of the default threshold: 0.85 itself counts as voice and 0.84999
  // does not, so the comparison includes the threshold.
  const std::vector<std::pair<float, bool>> rows{{0.85f, true}, {0.84999f, false}, {1.0f, true}, {0.0f, false}};
  for (auto [probability, voice] : rows) {
    SCOPED_TRACE(probability);
    // The scripted model answers with the first sample of the chunk, so filling a chunk with a
    // value sets its probability exactly.
    const VadResult result = manager.processChunk(std::vector<float>(4096, probability));
    EXPECT_EQ(result.probability, probability);
    EXPECT_EQ(result.isVoiceActive, voice);
    EXPECT_GE(result.processingTime, 0.0);
  }
  // The threshold comes from the config: 0.9 would be voice under the default one but is not under
  // 0.95.
  VadManager strict(VadConfig{.defaultThreshold = 0.95f}, ScriptedVadModel::model(scripted()));
  EXPECT_FALSE(strict.processChunk(std::vector<float>(4096, 0.9f)).isVoiceActive);
  EXPECT_EQ(strict.currentConfig().defaultThreshold, 0.95f);
}

TEST(VadManager, CarriesTheStateFromChunkToChunk) {
  auto model = scripted();
  VadManager manager(VadConfig{}, ScriptedVadModel::model(model));
  // 10,000 samples make three chunks, 4,096 + 4,096 + 1,808, so the run covers a fresh state, a
  // carried state and a short last chunk.
  std::vector<float> samples(10000);
  for (size_t k = 0; k < samples.size(); ++k) samples[k] = float(k) / 10000.0f;

  const std::vector<VadResult> results = manager.process(samples);
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].probability, samples[i * 4096]);
    // The hidden state counts the chunks the stream has seen.
    EXPECT_EQ(results[i].outputState.hiddenState[0], float(i + 1));
    // The cell state echoes the context the model was given: the previous
    // chunk's last 64 samples.
    for (int k = 0; k < 64; ++k)
      EXPECT_EQ(results[i].outputState.cellState[k], i == 0 ? 0.0f : samples[i * 4096 - 64 + k]);
  }
  // The last chunk of 1,808 samples is extended with its last sample.
  const std::vector<float> seen = model->lastAudio();
  // After the 64 context samples, index 1807 of the chunk is the last real sample (8192 + 1807 =
  // 9999). The final index 4159 lies in the filled part and must hold the same value.
  EXPECT_EQ(seen[64 + 1807], samples[9999]);
  EXPECT_EQ(seen[4159], samples[9999]);

  // An explicit state continues a stream; none starts a fresh one.
  const VadResult continued = manager.processChunk(samples, results[2].outputState);
  // The count goes from 3 to 4 because only the first 4,096 of the 10,000 samples passed here are
  // used, as one chunk. Reading the last element, 127, shows that the state travels in its full
  // length.
  EXPECT_EQ(continued.outputState.hiddenState[127], 4.0f);
  EXPECT_EQ(manager.processChunk(samples).outputState.hiddenState[127], 1.0f);
}

TEST(VadManager, NoSamplesGiveNoResults) {
  // This model fails on any run, so empty results prove that it was never called. An empty batch
  // has no chunks, unlike an empty chunk given to processChunk, which is run as zeros.
  auto model = scripted({.failure = "must not run"});
  VadManager manager(VadConfig{}, ScriptedVadModel::model(model));
  EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
  EXPECT_TRUE(manager.segmentSpeech(std::vector<float>{}).empty());
}

TEST(VadManager, FindsOutputsByPartOfTheirName) {
  // The names carry extra text before or after the expected part and differ in upper and lower
  // case, so the lookup has to ignore both.
  VadManager manager(VadConfig{}, ScriptedVadModel::model(scripted({.probabilityName = "Identity_VAD_OUTPUT_0",
                                                                      .hiddenName = "lstm_NEW_HIDDEN_STATE",
                                                                      .cellName = "new_cell_state_out"})));
  const VadResult result = manager.processChunk(std::vector<float>(4096, 0.9f));
  EXPECT_EQ(result.probability, 0.9f);
  EXPECT_EQ(result.outputState.hiddenState[5], 1.0f);
}

TEST(VadManager, ReportsModelFailuresAsProcessingFailures) {
  // The expected text holds the prefix twice when an output is missing, but once when the model
  // itself throws, as in the "engine stalled" case below.
  VadManager noOutput(VadConfig{}, ScriptedVadModel::model(scripted({.omitProbability = true})));
  expectVadError([&] { noOutput.processChunk({}); }, VadError::Case::modelProcessingFailed,
                 "Model processing failed: Model processing failed: No VAD output");
  VadManager hiddenMissing(VadConfig{}, ScriptedVadModel::model(scripted({.hiddenName = "other"})));
  expectVadError([&] { hiddenMissing.processChunk({}); }, VadError::Case::modelProcessingFailed,
                 "Model processing failed: Model processing failed: No new hidden state output");
  VadManager throwing(VadConfig{}, ScriptedVadModel::model(scripted({.failure = "engine stalled"})));
  // 9,000 samples would give three chunks. The failure of the first reaches the caller as an
  // exception, with no partial results.
  expectVadError([&] { throwing.process(std::vector<float>(9000, 0.5f)); }, VadError::Case::modelProcessingFailed,
                 "Model processing failed: engine stalled");
  // A null model is accepted at creation and reported by isAvailable; the error comes only when a
  // chunk is processed. The typed empty pointer selects the constructor that takes a loaded model.
  VadManager none(VadConfig{}, std::shared_ptr<coreml::MLModel>{});
  EXPECT_FALSE(none.isAvailable());
  expectVadError([&] { none.processChunk({}); }, VadError::Case::notInitialized, "VAD system not initialized");
}

// Nothing that is not a number goes in or comes out: such a chunk or state
// is refused before the model runs, and so is a model answer outside
// [0, 1], since each result is the next chunk's input.
TEST(VadManager, ValuesThatAreNotNumbersAreRefusedNotScored) {
  VadManager manager(VadConfig{}, ScriptedVadModel::model(scripted()));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string samples = "Model processing failed: audio holds samples that are not finite numbers or are out of range";
  expectVadError([&] { manager.processChunk(std::vector<float>(4096, nan)); }, VadError::Case::modelProcessingFailed,
                 samples);
  // The one bad sample sits near the end, at index 4000, so a check of only the first samples
  // would miss it.
  std::vector<float> oneInfinity(4096, 0.5f);
  oneInfinity[4000] = std::numeric_limits<float>::infinity();
  expectVadError([&] { manager.processChunk(oneInfinity); }, VadError::Case::modelProcessingFailed, samples);
  // The batch form goes through the same check, so segmentation throws instead of returning an
  // empty list that would read as silence.
  expectVadError([&] { manager.segmentSpeech(std::vector<float>(3 * 4096, nan)); },
                 VadError::Case::modelProcessingFailed, samples);
  // The audio is valid here and only the context part of the state is bad, which gives the message
  // about the state, not the one about samples.
  VadState spoiled;
  spoiled.context[0] = nan;
  expectVadError([&] { manager.processChunk(std::vector<float>(4096, 0.5f), spoiled); },
                 VadError::Case::modelProcessingFailed,
                 "Model processing failed: the stream state holds values that are not finite numbers");
  // The scripted model answers the chunk's first sample.
  expectVadError([&] { manager.processChunk(std::vector<float>(4096, 1.5f)); }, VadError::Case::modelProcessingFailed,
                 "Model processing failed: the model gave a probability outside [0, 1] or a state that is not finite");
  // The upper end, 1.0, is still a valid probability, and the manager goes on working after the
  // refusals above.
  EXPECT_EQ(manager.processChunk(std::vector<float>(4096, 1.0f)).probability, 1.0f);
}

TEST(VadManager, ConvertsBuffersToSixteenKilohertz) {
  VadManager manager(VadConfig{}, ScriptedVadModel::model(scripted()));
  // The buffer already has the target format, so its samples must arrive unchanged and 0.9 comes
  // back exactly. 5,000 frames make two chunks, 4,096 + 904.
  auto target = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(16000), 5000);
  ASSERT_TRUE(target);
  target->setFrameLength(5000);
  std::fill_n(target->floatChannelData(0), 5000, 0.9f);
  const std::vector<VadResult> copied = manager.process(*target);
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].probability, 0.9f);

  // One second at 48 kHz becomes 16,000 samples: four chunks.
  auto wide = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(48000), 48000);
  ASSERT_TRUE(wide);
  wide->setFrameLength(48000);
  std::fill_n(wide->floatChannelData(0), 48000, 0.0f);
  EXPECT_EQ(manager.process(*wide).size(), 4u);
}

TEST_F(VadFileTest, ReadsAudioFiles) {
  VadManager manager(VadConfig{}, ScriptedVadModel::model(scripted()));
  const fs::path file = tempHome.root() / "tone.wav";
  const std::vector<uint8_t> wav = AudioWAV::data(std::vector<float>(8000, 0.0f), 8000, false);
  foundation::writeFileAtomically(file, std::string(wav.begin(), wav.end()));
  // 16,000 samples fill three chunks and leave 3,712 for a fourth.
  EXPECT_EQ(manager.process(file).size(), 4u);  // half a second at 8 kHz: 16,000 samples at 16 kHz
  // Any exception will do, because errors from reading a file are passed on as they are and need
  // not be a VadError.
  EXPECT_ANY_THROW(manager.process(tempHome.root() / "missing.wav"));
}

TEST(VadManager, ServesSeveralStreamsAtOnce) {
  VadManager manager(VadConfig{}, ScriptedVadModel::model(scripted()));
  // The outer vector has its full size before the threads start and is not resized later, so each
  // thread can write its own element without a lock.
  std::vector<std::vector<VadResult>> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      // Each thread uses its own constant level, 0.1 to 0.4, so a chunk scored with the audio of
      // another stream would give a wrong probability. A state mixed up between streams would
      // break the counts from 1 to 20 checked below.
      results[t] = manager.process(std::vector<float>(20 * 4096, 0.1f * float(t + 1)));
    });
  // The results are read only after every thread has been joined, so the checks need no locking.
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(results[t].size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(results[t][i].probability, 0.1f * float(t + 1));
      EXPECT_EQ(results[t][i].outputState.hiddenState[0], float(i + 1));
    }
  }
}

// A model store that answers from a script and records what it was asked.
class ScriptedStore : public AsrModelStore {
 public:
  // Once these are used up, further attempts return the models below.
  std::vector<std::exception_ptr> failures;  // thrown by the first attempts, in order
  Models models;
  bool offline = false;
  // Counts the attempts that throw as well as those that succeed.
  int attempts = 0;
  std::vector<fs::path> directories;
  std::vector<std::vector<std::string>> names;

  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        coreml::MLComputeUnits computeUnits, const std::optional<std::string>&,
                        const ProgressHandler&) override {
    EXPECT_EQ(repo, Repo::vad);
    EXPECT_EQ(computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    // The request is recorded before a scripted failure can be thrown, so failed attempts appear
    // in these lists too.
    directories.push_back(directory);
    names.push_back(modelNames);
    // The increment happens while the failure is picked, before the throw; otherwise a failing
    // attempt would go uncounted and the same failure would be thrown again.
    if (attempts < int(failures.size())) std::rethrow_exception(failures[attempts++]);
    ++attempts;
    return models;
  }
  bool offlineMode() const override { return offline; }
  std::string fetchFile(const net::URL&, const std::string&, int, double) override { return {}; }
};

// Used both as the folder name on disk and as the key the loader looks up in the loaded models, so
// it must match the name the manager asks for.
const std::string kModelFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

TEST(VadManagerLoading, BrokenModelIsFetchedAgainOnce) {
  support::TempHome home;
  const fs::path installed = home.root() / "Models" / "silero-vad";
  // This file marks the old folder. The scripted store writes nothing to disk, so if the file is
  // gone afterwards, the loading code removed it.
  support::writeText(installed / "stale.txt", "x");
  ScriptedStore store;
  // With a single scripted failure the first attempt throws and the second returns the model,
  // which makes two attempts.
  store.failures = {std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "corrupt"))};
  store.models[kModelFile] = ScriptedVadModel::model(scripted());
  VadManager manager(VadConfig{}, home.root(), {}, &store);
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(store.attempts, 2);
  EXPECT_FALSE(fs::exists(installed / "stale.txt"));
  // Both attempts are given the "Models" folder itself, not the model's own folder inside it.
  EXPECT_EQ(store.directories, (std::vector<fs::path>{home.root() / "Models", home.root() / "Models"}));
  EXPECT_EQ(store.names[0], std::vector<std::string>{kModelFile});
}

TEST(VadManagerLoading, InstalledModelStaysUnlessAFreshFetchReplacesIt) {
  // One exception pointer can be rethrown many times, so several rows and both attempts can share
  // it.
  const auto corrupt = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "x"));
  struct Row {
    const char* name;
    bool offline;
    std::exception_ptr failure;
    int attempts;
  };
  // A second attempt is expected only for an unreadable model while online. Being offline, a
  // cancelled load (-999) or a lost connection (-1009) each end after one attempt.
  const std::vector<Row> rows{
      {"offline", true, corrupt, 1},
      {"cancelled", false,
       std::make_exception_ptr(foundation::PlatformError(foundation::domains::kURL, -999, "cancelled")), 1},
      {"not the model's fault", false,
       std::make_exception_ptr(foundation::PlatformError(foundation::domains::kURL, -1009, "no network")), 1},
      {"second failure", false, corrupt, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::TempHome home;
    const fs::path installed = home.root() / "Models" / "silero-vad";
    support::writeText(installed / kModelFile / "coremldata.bin", "c");
    ScriptedStore store;
    store.offline = row.offline;
    // Two failures are queued so that a second attempt fails as well. The count then shows whether
    // it was made.
    store.failures = {row.failure, row.failure};
    EXPECT_ANY_THROW(VadManager(VadConfig{}, home.root(), {}, &store));
    EXPECT_EQ(store.attempts, row.attempts);
    // In the last row the refetch was tried and failed, and the old file must still be there. The
    // installed copy may therefore be given up for good only once a new one has loaded.
    EXPECT_EQ(support::readText(installed / kModelFile / "coremldata.bin"), "c");
  }
}

TEST(VadManagerLoading, MissingModelIsALoadingFailure) {
  // The store reports no error but returns a model under another name, so the failure arises when
  // the requested name is looked up among the loaded models.
  ScriptedStore store;
  store.models["other.mlmodelc"] = ScriptedVadModel::model(scripted());
  expectVadError([&] { VadManager(VadConfig{}, fs::path("/base"), {}, &store); },
                 VadError::Case::modelLoadingFailed, "Failed to load VAD model");
}

// A model folder whose probability is the chunk's mean magnitude.
void writeEnergyModel(const fs::path& folder) {
  // The slice skips the 64 context samples, so only the chunk is scored; samples within [-1, 1]
  // keep the mean magnitude within [0, 1]. The hidden state grows by one per run, and the cell
  // state copies the first 128 inputs: the 64 context samples, then the first 64 of the chunk.
  const std::string program = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, tensor<fp32, [1, 128]> cell_state) {
            tensor<fp32, [1, 4096]> chunk = slice_by_index(begin = tensor<int32, [2]>([0, 64]), end = tensor<int32, [2]>([1, 4160]), x = audio_input);
            tensor<fp32, [1, 4096]> magnitude = abs(x = chunk);
            tensor<fp32, [1, 1]> vad_output = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = magnitude);
            tensor<fp32, []> one = const()[name = tensor<string, []>("one"), val = tensor<fp32, []>(0x1p+0)];
            tensor<fp32, [1, 128]> new_hidden_state = add(x = hidden_state, y = one);
            tensor<fp32, [1, 128]> new_cell_state = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 128]), x = audio_input);
        } -> (vad_output, new_hidden_state, new_cell_state);
}
)";
  support::MLModelWriter().write(folder, program);
}

TEST_F(VadFileTest, LoadsAModelFolderFromTheModelsDirectory) {
  writeEnergyModel(tempHome.root() / "Models" / "silero-vad" / kModelFile);
  LocalModelStore store;
  VadManager manager(VadConfig{}, tempHome.root(), {}, &store);
  ASSERT_TRUE(manager.isAvailable());

  // Each value fills one chunk. The negative one shows that the magnitude is scored: -0.2 gives a
  // probability of 0.2.
  std::vector<float> samples = scriptedAudio({0.9f, -0.2f, 0.95f});
  const std::vector<VadResult> results = manager.process(samples);
  ASSERT_EQ(results.size(), 3u);
  // The mean of 4,096 floats may be off by rounding, hence the tolerance. The state checks below
  // are exact because those values are only copied or counted.
  EXPECT_NEAR(results[0].probability, 0.9f, 1e-6);
  EXPECT_NEAR(results[1].probability, 0.2f, 1e-6);
  EXPECT_TRUE(results[2].isVoiceActive);
  EXPECT_EQ(results[2].outputState.hiddenState[0], 3.0f);
  EXPECT_EQ(results[2].outputState.cellState[0], -0.2f);  // the previous chunk's context

  // Nothing on disk and no hub to ask: the store's own error.
  LocalModelStore empty;
  EXPECT_ANY_THROW(VadManager(VadConfig{}, tempHome.root() / "elsewhere", {}, &empty));
}

// A download cut off while any one file of the model was arriving (every
// other file whole beside it) is completed from the hub with that file
// alone, and the detector then loads and runs it.
TEST_F(VadFileTest, ADownloadCutOffAtAnyOfItsFilesIsCompletedFromTheHubAndThenRuns) {
  // Offline mode is set by a static call, so it would outlast this test. The guard is declared
  // first and is therefore destroyed last, after the hub.
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  ModelHub::setOfflineMode(false);
  aurelo::testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published" / kModelFile;
  writeEnergyModel(published);
  const std::string repo = Repo(Repo::vad).remotePath();
  aurelo::testing::publishFolder(hub, repo, published, kModelFile + "/");
  // Looks up how often the fake hub was asked for one file, given its path inside the model
  // folder.
  auto requests = [&](const fs::path& file) {
    return hub.server.requestCount(aurelo::testing::FakeHub::fileTarget(repo, kModelFile + "/" + file.generic_string()));
  };
  const fs::path installed = tempHome.root() / "Models" / "silero-vad" / kModelFile;
  const auto files = aurelo::testing::filesBelow(published);
  for (const fs::path& cut : files) {
    SCOPED_TRACE(cut.string());
    aurelo::testing::cutOffCopy(published, installed, cut);
    // The hub's counts keep growing from round to round, so each round compares with the numbers
    // taken just before its load.
    std::vector<size_t> before;
    for (const fs::path& file : files) before.push_back(requests(file));
    // A null store makes the manager load through the real model hub code, which is what sends the
    // requests counted here.
    VadManager manager(VadConfig{}, tempHome.root(), {}, nullptr);
    ASSERT_TRUE(manager.isAvailable());
    EXPECT_NEAR(manager.process(scriptedAudio({0.9f})).at(0).probability, 0.9f, 1e-6);
    EXPECT_EQ(support::readText(installed / cut), support::readText(published / cut));
    // The cut file must be asked for exactly once and every other file not at all, so a full
    // download of the model would fail here.
    for (size_t k = 0; k < files.size(); ++k)
      EXPECT_EQ(requests(files[k]) - before[k], files[k] == cut ? 1u : 0u) << files[k];
  }
}

}  // namespace
}  // namespace aurelo
