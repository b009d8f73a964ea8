/*
 * Tests the streaming recogniser against small models written to a temporary home, with tones
 * standing in for words. One run of a tone becomes one token, timed by the 80 ms encoder frame in
 * which it starts, so expected texts and times follow from the (tone, frame count) lists. Most
 * tests write a model folder, load it, feed audio in pieces and compare partials, final text and
 * timings; others damage the folder, the metadata or the download and check what loading reports.
 * A wrapper around the encoder also records the exact mel input it receives.
 */
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/nemotron/nemotron_mel_extractor.h"
#include "aurelo/asr/streaming/streaming_test_support.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "coreml/ml_model.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using aurelo::testing::inPieces;
using aurelo::testing::pcmBuffer;
using support::StreamingModelBuilder;

// Three words, then silence past one 2240 ms chunk: tokens at 0.24, 0.56
// and 0.80 s.
const std::vector<std::pair<int, int>> kSpeech{{0, 3}, {5, 4}, {2, 3}, {9, 5}, {0, 30}};
// A tone held for several frames gives one word: tone 5 lasts four frames yet appears once. Tone 0
// is silence and adds nothing.
constexpr const char* kSpeechText = "w5 w2 w9";
const std::vector<double> kSpeechStarts{0.24, 0.56, 0.80};


void expectStarts(const std::vector<TokenTiming>& timings, const std::vector<double>& expected) {
  ASSERT_EQ(timings.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(timings[k].startTime, expected[k], 1e-9) << k;
    EXPECT_NEAR(timings[k].endTime, expected[k] + 0.08, 1e-9) << k;
    EXPECT_EQ(timings[k].confidence, 1.0f);
  }
}

// Each test works below its own temporary home, so model folders are built by the test itself and
// the default models directory is not touched.
class StreamingNemotronTest : public support::TempHomeTest {
 protected:
  fs::path models() const { return tempHome.root() / "models"; }
  // Must give the same path that loadModels(models(), ...) derives from the requested size;
  // otherwise the loader would find no encoder there and try to download one.
  fs::path folder(NemotronChunkSize size) const { return models() / size.repo().folderName(); }

  // Writes the folder before loading, so the encoder is already present and the downloading
  // overload goes straight to the load.
  std::unique_ptr<StreamingNemotronAsrManager> loaded(NemotronChunkSize size, support::NemotronModelOptions options) {
    StreamingModelBuilder::writeNemotron(folder(size), options);
    auto nemotron = std::make_unique<StreamingNemotronAsrManager>(std::nullopt, size);
    nemotron->loadModels(models(), std::nullopt, {});
    return nemotron;
  }
  std::unique_ptr<StreamingNemotronAsrManager> loaded(NemotronChunkSize size) {
    return loaded(size, support::nemotronModel(int(size.rawValue())));
  }
  // A 560 ms repository to publish, with the optional fused decoder_joint.
  fs::path writePublishedWithFused() const {
    const fs::path published = tempHome.root() / "published";
    auto options = support::nemotronModel(560);
    // Makes the optional fused network part of the published files, so the download tests can tell
    // from usesFusedDecoderJoint() whether it arrived.
    options.writeFused = true;
    StreamingModelBuilder::writeNemotron(published, options);
    return published;
  }
};

// The parameters are the chunk size and whether the folder holds the fused network. Both decoding
// paths must give identical text and times.
class StreamingNemotronSizeTest : public StreamingNemotronTest,
                                  public ::testing::WithParamInterface<std::tuple<NemotronChunkSize::Case, bool>> {};

TEST_P(StreamingNemotronSizeTest, MarkedRecordingStreamsToItsTextAndTimings) {
  const auto [sizeCase, fused] = GetParam();
  const NemotronChunkSize size(sizeCase);
  auto options = support::nemotronModel(int(size.rawValue()));
  options.writeFused = fused;
  StreamingModelBuilder::writeNemotron(folder(size), options);
  StreamingNemotronAsrManager nemotron(std::nullopt, size);
  // Has to run before loadModels: the requested size picks the folder, but the name changes only
  // once the folder's metadata has been read.
  EXPECT_EQ(nemotron.displayName(), "Nemotron 0.6B (2240ms)");
  nemotron.loadModels(models(), std::nullopt, {});
  EXPECT_EQ(nemotron.displayName(), "Nemotron 0.6B (" + std::to_string(size.rawValue()) + "ms)");
  EXPECT_EQ(nemotron.usesFusedDecoderJoint(), fused);
  // 16 samples per millisecond: 560 ms is 8960 samples, 2240 ms is 35840.
  EXPECT_EQ(nemotron.config().chunkSamples(), size.rawValue() * 16);

  std::vector<std::string> partials;
  nemotron.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  // 1500 divides none of the chunk lengths, so pieces straddle chunk borders and the rest must be
  // carried over. process returns an empty string even when it decoded tokens; text arrives
  // through the callback and finish.
  inPieces(support::toneSpeech(kSpeech), 1500, [&](const audio::PCMBuffer& piece) {
    EXPECT_EQ(nemotron.process(piece), "");
  });
  // Checked before finish. The words end at frame 15 and even the largest chunk spans 28 frames,
  // so whole chunks alone must already have produced partials.
  ASSERT_FALSE(partials.empty());
  // rfind with position 0 tests for a prefix: partials may grow but must not revise words already
  // reported.
  for (const std::string& partial : partials) EXPECT_EQ(std::string(kSpeechText).rfind(partial, 0), 0u) << partial;
  const auto [text, timings] = nemotron.finishWithTokenTimings();
  EXPECT_EQ(text, kSpeechText);
  expectStarts(timings, kSpeechStarts);
  // The timing keeps the raw vocabulary piece with its word-start mark, while the joined text
  // shows a plain space there.
  EXPECT_EQ(timings[1].token, "\u2581w2");
  EXPECT_EQ(timings[1].tokenId, 2);
  EXPECT_EQ(partials.back(), kSpeechText);
  // Finishing moves the utterance's timings out of the running list into the last-finish list, so
  // the next utterance starts empty. A second finish with nothing new gives empty text.
  EXPECT_TRUE(nemotron.getTokenTimings().empty());
  EXPECT_EQ(nemotron.lastFinishTokenTimings().size(), 3u);
  EXPECT_EQ(nemotron.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, StreamingNemotronSizeTest,
                         ::testing::Combine(::testing::Values(NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                                              NemotronChunkSize::ms560),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique, hence forms like "ms560_fused".
                           return "ms" + std::to_string(NemotronChunkSize(std::get<0>(info.param)).rawValue()) +
                                  (std::get<1>(info.param) ? "_fused" : "_separate");
                         });

TEST_F(StreamingNemotronTest, FinishDecodesAllBufferedAudioAndTheClockGoesOn) {
  auto nemotron = loaded(NemotronChunkSize::ms560);
  // 2.5 chunks appended at once, a word in each chunk and in the half.
  const std::vector<std::pair<int, int>> speech{{0, 2}, {4, 3}, {0, 3}, {6, 4}, {0, 3}, {8, 2}, {0, 1}};
  // appendAudio only buffers, so finish itself has to decode the two whole chunks as well as the
  // padded rest. A 560 ms chunk is 7 frames: the words start at frames 2, 8 and 15, giving 0.16,
  // 0.64 and 1.20 s.
  nemotron->appendAudio(pcmBuffer(support::toneSpeech(speech)));
  const auto [text, timings] = nemotron->finishWithTokenTimings();
  EXPECT_EQ(text, "w4 w6 w8");
  expectStarts(timings, {0.16, 0.64, 1.20});

  // The stream goes on after a finish: three chunks have passed (the last
  // one padded), so the next word's time continues from 1.68 s.
  nemotron->process(pcmBuffer(support::toneSpeech({{3, 7}})));
  // Seven frames fill exactly one chunk, so process decodes it at once. The clock stands at 3
  // chunks x 7 frames x 0.08 s = 1.68 s, counting the padding too.
  expectStarts(nemotron->getTokenTimings(), {1.68});
  // Reset drops the unfinished word as well as the clock; the same audio then starts at 0.0 and
  // finish returns a single "w3".
  nemotron->reset();
  nemotron->process(pcmBuffer(support::toneSpeech({{3, 7}})));
  expectStarts(nemotron->getTokenTimings(), {0.0});
  EXPECT_EQ(nemotron->finish(), "w3");
}

TEST_F(StreamingNemotronTest, AFrameEmitsAtMostTenSymbols) {
  auto options = support::nemotronModel(560);
  // A chatty model keeps offering a new symbol instead of a blank while a tone sounds, so only the
  // limit per frame ends the search.
  options.chatty = true;
  auto nemotron = loaded(NemotronChunkSize::ms560, options);
  nemotron->process(pcmBuffer(support::toneSpeech({{3, 2}, {0, 5}})));
  const auto timings = nemotron->getTokenTimings();
  // Two tone frames at ten symbols each; the five silent frames add none. Entry 12, for example,
  // is token 15 at 0.08 s.
  ASSERT_EQ(timings.size(), 20u);
  for (size_t k = 0; k < timings.size(); ++k) {
    EXPECT_EQ(timings[k].tokenId, int64_t(3 + k)) << k;  // the second frame counts on from the tenth token
    EXPECT_NEAR(timings[k].startTime, k < 10 ? 0.0 : 0.08, 1e-9) << k;
  }
}

TEST_F(StreamingNemotronTest, EncoderAnsweringZerosIsRefusedAtLoad) {
  auto options = support::nemotronModel(1120);
  options.zeroEncoder = true;
  StreamingModelBuilder::writeNemotron(folder(NemotronChunkSize::ms1120), options);
  StreamingNemotronAsrManager nemotron(std::nullopt, NemotronChunkSize::ms1120);
  try {
    nemotron.loadModels(models(), std::nullopt, {});
    FAIL() << "loaded";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::encoderInstantiationFailed);
    // Compares only the start of the message, leaving its tail free to change.
    EXPECT_EQ(error.description().rfind("Encoder ANE program failed to instantiate: Nemotron int8 encoder returned "
                                        "all-zero output on a load-time probe",
                                        0),
              0u);
  }
  // The refused encoder stays stored after the failed load, so the probe can be run again and
  // reports false rather than throwing for missing models.
  EXPECT_FALSE(nemotron.encoderProducesNonZeroOutput());
}

TEST_F(StreamingNemotronTest, MalformedMetadataIsRefusedAtLoad) {
  struct Row {
    std::string metadata;
    std::string description;
  };
  // In order: a top level that is not an object, a zero, a negative number, and a shape whose
  // factors each fit in 64 bits while their product, 2^32 x 2^32 = 2^64, does not.
  const std::vector<Row> table{
      {"[56, 65]", "ASR processing failed: Invalid metadata.json format"},
      {R"({"chunk_mel_frames": 0, "total_mel_frames": 9})",
       "ASR processing failed: Invalid metadata.json format: \"chunk_mel_frames\" must be positive, not 0"},
      {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "decoder_layers": -2})",
       "ASR processing failed: Invalid metadata.json format: \"decoder_layers\" must be positive, not -2"},
      {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "cache_channel_shape": [1, 4294967296, 4294967296]})",
       "ASR processing failed: Invalid metadata.json format: \"cache_channel_shape\" is too large"},
  };
  // Offline, so that the damaged file is not fetched afresh.
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  ModelHub::setOfflineMode(true);
  for (const Row& row : table) {
    SCOPED_TRACE(row.metadata);
    auto options = support::nemotronModel(560);
    options.metadataJson = row.metadata;
    // All rows share one folder, so it is emptied first to keep files of the previous row out of
    // this one.
    fs::remove_all(models());
    StreamingModelBuilder::writeNemotron(folder(NemotronChunkSize::ms560), options);
    StreamingNemotronAsrManager nemotron(std::nullopt, NemotronChunkSize::ms560);
    try {
      nemotron.loadModels(models(), std::nullopt, {});
      FAIL() << "loaded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), row.description);
    }
    // Refused metadata must leave the configuration untouched: the name still shows the default
    // 2240 although 560 was requested.
    EXPECT_EQ(nemotron.displayName(), "Nemotron 0.6B (2240ms)");
  }
}

TEST_F(StreamingNemotronTest, WithoutModelsNothingIsDecodedAndTheBufferIsKept) {
  StreamingModelBuilder::writeNemotron(folder(NemotronChunkSize::ms560), support::nemotronModel(560));
  StreamingNemotronAsrManager nemotron(std::nullopt, NemotronChunkSize::ms560);
  // Seven frames are one full 560 ms chunk, so the failing calls below have something they could
  // wrongly consume.
  nemotron.appendAudio(pcmBuffer(support::toneSpeech({{7, 7}})));
  // The explicit std::function gives the three lambdas, each of its own type, one common type for
  // the list.
  for (auto call : {std::function<void()>([&] { nemotron.processBufferedAudio(); }),
                    std::function<void()>([&] { nemotron.finish(); }),
                    std::function<void()>([&] { nemotron.process(pcmBuffer(support::toneSpeech({{7, 1}}))); })}) {
    try {
      call();
      FAIL() << "decoded without models";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
  }
  // This overload takes the model folder itself, not the models directory above it, and loading
  // must leave the buffered audio in place.
  nemotron.loadModels(folder(NemotronChunkSize::ms560));
  nemotron.processBufferedAudio();  // the chunk buffered before loading
  EXPECT_EQ(nemotron.getPartialTranscript(), "w7");
  nemotron.cleanup();
  EXPECT_EQ(nemotron.getPartialTranscript(), "");
  // Cleanup drops the models along with the text, so processing is refused again as before
  // loading.
  EXPECT_THROW(nemotron.processBufferedAudio(), ASRError);
}

// The encoder of the folder, recording the mel input of every call.
class RecordingEncoder : public coreml::MLModelImplementation {
 public:
  explicit RecordingEncoder(std::shared_ptr<coreml::MLModel> real) : real_(std::move(real)) {}
  // Forwards the real description, so the recogniser sees the same inputs and outputs as without
  // the wrapper.
  const coreml::MLModelDescription& description() const override { return real_->modelDescription(); }
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input,
                                                     const coreml::MLPredictionOptions& options) const override {
    const auto mel = input.featureValue("mel")->multiArrayValue();
    std::vector<float> values(size_t(mel->count()));
    // Copies the values before the real prediction runs, so later changes to the array cannot
    // alter the record.
    for (int64_t k = 0; k < mel->count(); ++k) values[size_t(k)] = float((*mel)[k]);
    {
      // The lock covers only the list, not the prediction; predict is const, which is why the
      // mutex and the list are mutable.
      std::lock_guard lock(mutex_);
      inputs_.push_back(std::move(values));
    }
    return real_->prediction(input, options);
  }
  std::vector<std::vector<float>> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  std::shared_ptr<coreml::MLModel> real_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<float>> inputs_;
};

TEST_F(StreamingNemotronTest, EncoderSeesTheSameMelWhetherAudioComesInOnePieceOrMany) {
  const auto options = support::nemotronModel(560);
  StreamingModelBuilder::writeNemotron(tempHome.root() / "source", options);
  StreamingModelBuilder::writeNemotron(folder(NemotronChunkSize::ms560), options);
  // The real encoder comes from a separate copy of the folder, because the path the recogniser
  // loads from is about to be redirected to the recorder.
  const auto real = coreml::MLModel::load(tempHome.root() / "source/encoder/encoder_int8.mlmodelc");
  const fs::path encoderFolder = folder(NemotronChunkSize::ms560) / "encoder/encoder_int8.mlmodelc";
  const std::vector<float> audio = support::toneSpeech({{2, 5}, {11, 6}, {0, 4}});  // three chunks

  // Streams the audio through a fresh recogniser in pieces of the given size and returns the mel
  // inputs of its decoded chunks. The recorder must be registered before loadModels and is removed
  // afterwards so the next run can install its own.
  auto run = [&](size_t piece) {
    auto recording = std::make_shared<RecordingEncoder>(real);
    coreml::MLModelLoader::shared().registerModel(encoderFolder, [recording](const auto&) { return recording; });
    StreamingNemotronAsrManager nemotron(std::nullopt, NemotronChunkSize::ms560);
    nemotron.loadModels(models(), std::nullopt, {});
    inPieces(audio, piece, [&](const audio::PCMBuffer& buffer) { nemotron.process(buffer); });
    EXPECT_EQ(nemotron.finish(), "w2 w11");
    coreml::MLModelLoader::shared().unregisterModel(encoderFolder);
    auto inputs = recording->inputs();
    inputs.erase(inputs.begin());  // the load probe
    return inputs;
  };
  const auto whole = run(audio.size());
  // 15 frames are 19200 samples: two whole chunks of 8960 and 1280 samples that finish pads to a
  // third.
  ASSERT_EQ(whole.size(), 3u);
  // 997 samples never line up with the first chunk border, whereas 160 goes into 8960 exactly 56
  // times, so both uneven and exact filling are covered. The inputs must match to the last bit.
  EXPECT_EQ(run(997), whole);
  EXPECT_EQ(run(160), whole);

  // Chunk 2's input opens with the last 9 frames of chunk 1's own mel (the
  // 57th, which the encoder never saw, among them); chunk 1's with zeros.
  const NemotronMelExtractor extractor;
  const auto firstMel = extractor.melSpectrogram(std::span<const float>(audio.data(), 8960));
  // Samples every 17th of the 128 mel bands. Each band is a row of 65 values, 9 carried over and
  // 56 new, hence m * 65 + j.
  for (int64_t m = 0; m < 128; m += 17)
    for (int64_t j = 0; j < 9; ++j) {
      EXPECT_EQ(whole[0][size_t(m * 65 + j)], 0.0f);
      // Frames 48 to 56 are the last nine of 57. For m = 17 and j = 2, element 1107 of the second
      // input must equal frame 50 of the first chunk's mel.
      EXPECT_EQ(whole[1][size_t(m * 65 + j)], float(firstMel->value({0, m, 48 + j}))) << m << " " << j;
      EXPECT_EQ(whole[0][size_t(m * 65 + 9 + j)], float(firstMel->value({0, m, j}))) << m << " " << j;
    }
}

// Many threads drive one recogniser at once while audio arrives: no chunk
// is decoded twice or skipped, and resets leave a clean stream.
TEST_F(StreamingNemotronTest, ConcurrentProcessFinishAndResetStayConsistent) {
  auto nemotron = loaded(NemotronChunkSize::ms560);
  // Reads the recogniser from inside the handler, which runs while the producing call still holds
  // it; a getter that waited for that call would hang here.
  nemotron->setPartialCallback([&](const std::string&) { (void)nemotron->getTokenTimings(); });
  EXPECT_EQ(aurelo::testing::finishedTextsUnderContention(*nemotron, support::toneSpeech(kSpeech), 900),
            kSpeechText);

  aurelo::testing::processUnderResets(*nemotron, support::toneSpeech(kSpeech), 3000);
  // What the contended run left behind depends on timing, so only the stream after a final reset
  // is compared; start times from 0.24 s show that the clock went back to zero.
  nemotron->reset();
  nemotron->process(pcmBuffer(support::toneSpeech(kSpeech)));
  const auto [text, timings] = nemotron->finishWithTokenTimings();
  EXPECT_EQ(text, kSpeechText);
  expectStarts(timings, kSpeechStarts);
}

// A download cut off while any one file the recogniser reads was arriving
// is completed from the hub with that file alone, and the models then load;
// offline the error names the file, and the folder is kept.
TEST_F(StreamingNemotronTest, ADownloadCutOffAtAnyOfItsFilesIsCompletedAndThenLoads) {
  const NemotronChunkSize size = NemotronChunkSize::ms560;
  const Repo repo = size.repo();
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  aurelo::testing::FakeHub hub(tempHome);
  const fs::path published = writePublishedWithFused();
  // Listed before the preprocessor is copied in below, so the loop cuts off only files the
  // recogniser reads.
  const auto read = aurelo::testing::filesBelow(published);
  // The repository also holds the preprocessor, which the recogniser does
  // not read (its mel is computed in the engine): never cut off here.
  fs::copy(published / "decoder.mlmodelc", published / "preprocessor.mlmodelc", fs::copy_options::recursive);
  const std::string prefix = *repo.subPath() + "/";
  aurelo::testing::publishFolder(hub, repo.remotePath(), published, prefix);
  auto requests = [&](const fs::path& file) {
    return hub.server.requestCount(aurelo::testing::FakeHub::fileTarget(repo.remotePath(), prefix + file.generic_string()));
  };
  for (const fs::path& cut : read) {
    SCOPED_TRACE(cut.string());
    // Each round starts from a copy with one file cut off, then loads twice: offline, where it
    // must fail, and online, where it must be repaired.
    aurelo::testing::cutOffCopy(published, folder(size), cut);
    StreamingNemotronAsrManager offline(std::nullopt, size);
    ModelHub::setOfflineMode(true);
    try {
      offline.loadModels(models(), std::nullopt, {});
      ADD_FAILURE() << "loaded offline";
    } catch (const DownloadError& e) {
      // Exactly one missing file is named, and its partial data must survive the failed load.
      EXPECT_EQ(e.missing(), std::vector<std::string>{cut.generic_string()});
    }
    EXPECT_TRUE(fs::exists(folder(size) / (cut.string() + ".partial")));

    ModelHub::setOfflineMode(false);
    // The server's counts add up over all rounds, so each round compares against counts taken just
    // before its own load.
    std::vector<size_t> before;
    for (const fs::path& file : read) before.push_back(requests(file));
    StreamingNemotronAsrManager nemotron(std::nullopt, size);
    EXPECT_NO_THROW(nemotron.loadModels(models(), std::nullopt, {}));
    EXPECT_TRUE(nemotron.usesFusedDecoderJoint());
    EXPECT_EQ(support::readText(folder(size) / cut), support::readText(published / cut));
    // One request for the cut file and none for the others: a repair that fetched the whole folder
    // again would fail here.
    for (size_t k = 0; k < read.size(); ++k)
      EXPECT_EQ(requests(read[k]) - before[k], read[k] == cut ? 1u : 0u) << read[k];
  }
}

// A repository that holds the optional fused decoder_joint and metadata: a
// download from an empty cache brings both whole, so the next loads need
// nothing of the hub, offline or with the hub gone.
TEST_F(StreamingNemotronTest, AFreshDownloadLoadsAgainOfflineAndWithoutTheHub) {
  const NemotronChunkSize size = NemotronChunkSize::ms560;
  const Repo repo = size.repo();
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  aurelo::testing::FakeHub hub(tempHome);
  const fs::path published = writePublishedWithFused();
  // The repository's preprocessor, which the recogniser does not read.
  fs::copy(published / "decoder.mlmodelc", published / "preprocessor.mlmodelc", fs::copy_options::recursive);
  aurelo::testing::publishFolder(hub, repo.remotePath(), published, *repo.subPath() + "/");
  // Builds a new recogniser each time, so later loads can rely only on what is on disk. The fused
  // flag shows that the optional network was downloaded too.
  auto load = [&] {
    StreamingNemotronAsrManager nemotron(std::nullopt, size);
    nemotron.loadModels(models(), std::nullopt, {});
    EXPECT_TRUE(nemotron.usesFusedDecoderJoint());
    EXPECT_EQ(nemotron.config().chunkMs, 560);
  };
  // Fatal on failure, since the later loads mean nothing without a complete first download.
  ASSERT_NO_THROW(load());
  const size_t requests = hub.server.requestCount();
  ModelHub::setOfflineMode(true);
  EXPECT_NO_THROW(load());
  ModelHub::setOfflineMode(false);
  tempHome.setEnv("REGISTRY_URL", "http://127.0.0.1:9/");  // nothing listens there
  EXPECT_NO_THROW(load());
  // The total is unchanged since the first load, so neither later load reached the server, even
  // for a check.
  EXPECT_EQ(hub.server.requestCount(), requests);
}

}  // namespace
}  // namespace aurelo
