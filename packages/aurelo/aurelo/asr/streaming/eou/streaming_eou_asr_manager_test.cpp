#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/streaming_test_support.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "coreml/ml_error.h"
#include "foundation/json.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using aurelo::testing::inPieces;
using aurelo::testing::pcmBuffer;
using support::StreamingModelBuilder;

// Three words, then 3.2 s of silence: the text and, for every chunk size,
// the token times (160, 400 and 720 ms) are the same. A pause inside it
// would end the utterance there.
const std::vector<std::pair<int, int>> kUtterance{{0, 2}, {3, 3}, {7, 4}, {12, 2}, {0, 40}};
constexpr const char* kUtteranceText = "w3 w7 w12";
const std::vector<int64_t> kUtteranceTokenMs{160, 400, 720};

int chunkMs(StreamingChunkSize size) { return int(size.durationMs() == 630 ? 320 : size.durationMs()); }

// The speech ends after 880 ms. The first chunk whose decoded frames are all
// silence starts the candidate; 1280 ms of such chunks later it is
// confirmed, at the end of that chunk.
int64_t expectedEouMs(StreamingChunkSize size) {
  const int64_t shift = size.shiftSamples();
  const int64_t firstSilent = (14080 + shift - 1) / shift;
  const int64_t debounceChunks = (1280 * 16 + shift - 1) / shift;
  return (firstSilent + debounceChunks + 1) * shift / 16;
}

class StreamingEouTest : public support::TempHomeTest {
 protected:
  // Writes the chunk size's model folder below base() and returns a
  // recogniser that will load it.
  std::unique_ptr<StreamingEouAsrManager> recogniser(StreamingChunkSize size, support::EouModelOptions options,
                                                     int64_t debounceMs = 1280, bool debugFeatures = false) {
    StreamingModelBuilder::writeEou(base() / size.repo().folderName(), options);
    return std::make_unique<StreamingEouAsrManager>(std::nullopt, size, debounceMs, debugFeatures);
  }
  std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size) {
    auto eou = recogniser(size, support::eouModel(chunkMs(size)));
    eou->loadModels(base(), std::nullopt, {});
    return eou;
  }
  fs::path base() const { return tempHome.root() / "eou"; }
};

class StreamingEouPathTest : public StreamingEouTest,
                             public ::testing::WithParamInterface<std::tuple<StreamingChunkSize::Case, bool>> {};

TEST_P(StreamingEouPathTest, MarkedRecordingStreamsToItsTextAndEndOfUtterance) {
  const auto [sizeCase, fused] = GetParam();
  const StreamingChunkSize size(sizeCase);
  if (fused) tempHome.setEnv("AURELO_EOU_FUSED", "1");
  auto eou = loaded(size);
  EXPECT_EQ(eou->usesFusedDecoder(), fused);

  std::vector<std::string> partials, ends;
  eou->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  eou->setEouCallback([&](const std::string& text) { ends.push_back(text); });
  inPieces(support::toneSpeech(kUtterance), 1000, [&](const audio::PCMBuffer& piece) {
    EXPECT_EQ(eou->process(piece), "");
  });

  // The whole transcript every time; one 1280 ms chunk holds all three words.
  const std::vector<std::string> expectedPartials =
      size == StreamingChunkSize::ms1280 ? std::vector<std::string>{kUtteranceText}
                                         : std::vector<std::string>{"w3", "w3 w7", "w3 w7 w12"};
  EXPECT_EQ(partials, expectedPartials);
  EXPECT_EQ(ends, std::vector<std::string>{kUtteranceText});
  EXPECT_TRUE(eou->eouDetected());
  EXPECT_EQ(eou->getEouTimestampsMs(), std::vector<int64_t>{expectedEouMs(size)});
  EXPECT_EQ(eou->getTokenTimestampsMs(), kUtteranceTokenMs);
  EXPECT_EQ(eou->getRawTokenStrings(), (std::vector<std::string>{"\u2581w3", "\u2581w7", "\u2581w12"}));
  EXPECT_EQ(eou->getPartialTranscript(), kUtteranceText);
  EXPECT_EQ(eou->finish(), kUtteranceText);
  EXPECT_EQ(eou->finish(), "");
  EXPECT_TRUE(eou->getTokenTimestampsMs().empty());
  EXPECT_TRUE(eou->getEouTimestampsMs().empty());

  // A reset starts a new stream: times from zero, the end detected afresh.
  eou->reset();
  EXPECT_FALSE(eou->eouDetected());
  inPieces(support::toneSpeech(kUtterance), 4096, [&](const audio::PCMBuffer& piece) { eou->process(piece); });
  EXPECT_EQ(eou->getTokenTimestampsMs(), kUtteranceTokenMs);
  EXPECT_EQ(eou->getEouTimestampsMs(), std::vector<int64_t>{expectedEouMs(size)});
  EXPECT_EQ(eou->finish(), kUtteranceText);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizesAndPaths, StreamingEouPathTest,
                         ::testing::Combine(::testing::Values(StreamingChunkSize::ms160, StreamingChunkSize::ms320,
                                                              StreamingChunkSize::ms1280),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return "ms" + std::to_string(chunkMs(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_fused" : "_reference");
                         });

TEST_F(StreamingEouTest, FinishDecodesAWholeBufferedTail) {
  // No trailing silence: the last word sits in the final partial chunk,
  // beyond the first shift of the overlapping sizes.
  const std::vector<std::pair<int, int>> speech{{0, 1}, {4, 2}, {9, 2}, {5, 1}, {11, 1}};
  for (StreamingChunkSize size : StreamingChunkSize::allCases()) {
    SCOPED_TRACE(size.durationMs());
    auto eou = loaded(size);
    eou->appendAudio(pcmBuffer(support::toneSpeech(speech)));
    EXPECT_EQ(eou->finish(), "w4 w9 w5 w11");
    EXPECT_EQ(eou->finish(), "");
  }
}

TEST_F(StreamingEouTest, ChunksDecodeOnlyWhenWhollyBufferedAndAdvanceByTheShift) {
  auto eou = loaded(StreamingChunkSize::ms1280);
  // One word per 80 ms unit: the 16 frames of the first chunk.
  std::vector<std::pair<int, int>> words;
  for (int k = 1; k <= 15; ++k) words.push_back({k, 1});
  words.push_back({0, 1});
  const std::vector<float> audio = support::toneSpeech(words);
  eou->process(pcmBuffer(std::span<const float>(audio.data(), 20479)));
  EXPECT_EQ(eou->getPartialTranscript(), "");
  eou->process(pcmBuffer(std::span<const float>(audio.data() + 20479, 1)));
  EXPECT_EQ(eou->getPartialTranscript(), "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15");
  // Nothing is left to flush.
  EXPECT_EQ(eou->finish(), "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15");
}

TEST_F(StreamingEouTest, DebounceZeroConfirmsOnTheFirstEndChunkAndUnknownTokensKeepTheirIds) {
  auto eou = recogniser(StreamingChunkSize::ms1280, support::eouModel(1280), 0);
  // A vocabulary without token 7.
  support::writeText(base() / "parakeet-eou-streaming/1280ms/vocab.json",
                     "{\"3\": \"\\u2581w3\", \"12\": \"\\u2581w12\"}");
  eou->loadModels(base(), std::nullopt, {});
  int ends = 0;
  eou->setEouCallback([&](const std::string& text) {
    ++ends;
    EXPECT_EQ(text, "w3 w12");
  });
  eou->process(pcmBuffer(support::toneSpeech(kUtterance)));
  EXPECT_EQ(eou->getRawTokenStrings(), (std::vector<std::string>{"\u2581w3", "<id:7>", "\u2581w12"}));
  EXPECT_EQ(eou->getEouTimestampsMs(), std::vector<int64_t>{2560});  // the end of chunk 1
  EXPECT_EQ(ends, 1);
}

TEST_F(StreamingEouTest, FusedDecoderNeedsExactlyOneAndItsFile) {
  struct Row {
    std::optional<std::string> value;
    bool writeFused;
    bool expectFused;
  };
  for (const Row& row : {Row{"1", true, true}, Row{"true", true, false}, Row{"01", true, false},
                         Row{std::nullopt, true, false}, Row{"1", false, false}}) {
    SCOPED_TRACE(row.value.value_or("unset") + (row.writeFused ? " with file" : " without file"));
    tempHome.setEnv("AURELO_EOU_FUSED", row.value);
    auto options = support::eouModel(160);
    options.writeFused = row.writeFused;
    fs::remove_all(base());
    auto eou = recogniser(StreamingChunkSize::ms160, options);
    eou->loadModels(base(), std::nullopt, {});
    EXPECT_EQ(eou->usesFusedDecoder(), row.expectFused);
  }
}

TEST_F(StreamingEouTest, WithoutModelsChunksAreRefusedAndKeptUntilLoaded) {
  auto eou = recogniser(StreamingChunkSize::ms160, support::eouModel(160));
  EXPECT_EQ(eou->finish(), "");  // nothing buffered, nothing needed
  eou->appendAudio(pcmBuffer(support::toneSpeech({{6, 2}})));
  try {
    eou->processBufferedAudio();
    FAIL() << "decoded without models";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
  eou->loadModels(base() / "parakeet-eou-streaming/160ms");
  // Loading empties the buffer: a loaded recogniser starts from silence.
  eou->processBufferedAudio();
  EXPECT_EQ(eou->getPartialTranscript(), "");

  eou->process(pcmBuffer(support::toneSpeech({{6, 2}})));
  EXPECT_EQ(eou->getPartialTranscript(), "w6");
  eou->cleanup();
  EXPECT_EQ(eou->getPartialTranscript(), "");
  eou->appendAudio(pcmBuffer(support::toneSpeech({{6, 2}})));
  EXPECT_THROW(eou->processBufferedAudio(), ASRError);
  EXPECT_THROW(eou->finish(), ASRError);
}

TEST_F(StreamingEouTest, NegativeOrEndlessSilenceIsRefused) {
  auto eou = loaded(StreamingChunkSize::ms160);
  // Beyond an hour the buffer would need gigabytes, or the count no longer fits.
  for (double seconds : {-0.1, std::numeric_limits<double>::infinity(), std::nan(""), 3600.001, 1e6, 1e300})
    EXPECT_THROW(eou->injectSilence(seconds), ASRError) << seconds;
  // Silence after a word ends the utterance once the debounce has passed.
  eou->setEouDebounceMs(160);
  eou->process(pcmBuffer(support::toneSpeech({{2, 1}})));
  eou->injectSilence(0.5);
  eou->processBufferedAudio();
  EXPECT_TRUE(eou->eouDetected());
}

TEST_F(StreamingEouTest, DebugFeaturesDumpEveryChunksMel) {
  auto eou = recogniser(StreamingChunkSize::ms160, support::eouModel(160), 1280, true);
  eou->loadModels(base(), std::nullopt, {});
  eou->process(pcmBuffer(support::toneSpeech({{2, 3}})));  // 3840 samples: two chunks
  const fs::path dump = tempHome.root() / "features.json";
  eou->saveDebugFeatures(dump);
  const auto document = foundation::parseJSON(support::readText(dump));
  EXPECT_EQ(*document.member("count")->asInt(), 2 * 128 * 17);
  EXPECT_EQ(document.member("mel_features")->asArray()->size(), size_t(2 * 128 * 17));
}

TEST_F(StreamingEouTest, BrokenModelOfflineIsRefusedAndTheFolderKept) {
  const bool wasOffline = ModelHub::offlineMode();
  ModelHub::setOfflineMode(true);
  auto eou = recogniser(StreamingChunkSize::ms320, support::eouModel(320));
  const fs::path folder = base() / "parakeet-eou-streaming/320ms";
  support::writeText(folder / "joint_decision.mlmodelc/model.mil", "program(1.3) { not a program");
  EXPECT_THROW(eou->loadModels(base(), std::nullopt, {}), coreml::MLModelError);
  EXPECT_TRUE(fs::exists(folder / "streaming_encoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  ModelHub::setOfflineMode(wasOffline);
}

// Many threads drive one recogniser at once while audio arrives: no chunk
// is decoded twice or skipped.
TEST_F(StreamingEouTest, ConcurrentProcessFinishAndResetStayConsistent) {
  auto eou = loaded(StreamingChunkSize::ms160);
  eou->setPartialCallback([&](const std::string&) { (void)eou->getPartialTranscript(); });
  EXPECT_EQ(aurelo::testing::finishedTextsUnderContention(*eou, support::toneSpeech(kUtterance), 700),
            kUtteranceText);

  // Resets racing with processing leave a recogniser that decodes the next
  // stream from zero.
  aurelo::testing::processUnderResets(*eou, support::toneSpeech(kUtterance), 2000);
  eou->reset();
  eou->process(pcmBuffer(support::toneSpeech(kUtterance)));
  EXPECT_EQ(eou->getTokenTimestampsMs(), kUtteranceTokenMs);
  EXPECT_EQ(eou->getEouTimestampsMs(), std::vector<int64_t>{expectedEouMs(StreamingChunkSize::ms160)});
  EXPECT_EQ(eou->finish(), kUtteranceText);
}

// A download cut off while any one file the recogniser reads was arriving
// (the fused decoder's included, which it reads when asked for) is completed
// from the hub with that file alone, and the models then load; offline the
// error names the file, and the folder is kept.
TEST_F(StreamingEouTest, ADownloadCutOffAtAnyOfItsFilesIsCompletedAndThenLoads) {
  const StreamingChunkSize size = StreamingChunkSize::ms320;
  tempHome.setEnv("AURELO_EOU_FUSED", "1");
  const Repo repo = size.repo();
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  aurelo::testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  StreamingModelBuilder::writeEou(published, support::eouModel(320));
  const auto files = aurelo::testing::filesBelow(published);
  const std::string prefix = *repo.subPath() + "/";
  aurelo::testing::publishFolder(hub, repo.remotePath(), published, prefix);
  const fs::path folder = base() / repo.folderName();
  auto requests = [&](const fs::path& file) {
    return hub.server.requestCount(aurelo::testing::FakeHub::fileTarget(repo.remotePath(), prefix + file.generic_string()));
  };
  for (const fs::path& cut : files) {
    SCOPED_TRACE(cut.string());
    aurelo::testing::cutOffCopy(published, folder, cut);
    StreamingEouAsrManager offline(std::nullopt, size);
    ModelHub::setOfflineMode(true);
    try {
      offline.loadModels(base(), std::nullopt, {});
      ADD_FAILURE() << "loaded offline";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.missing(), std::vector<std::string>{cut.generic_string()});
    }
    EXPECT_TRUE(fs::exists(folder / (cut.string() + ".partial")));

    ModelHub::setOfflineMode(false);
    std::vector<size_t> before;
    for (const fs::path& file : files) before.push_back(requests(file));
    StreamingEouAsrManager eou(std::nullopt, size);
    EXPECT_NO_THROW(eou.loadModels(base(), std::nullopt, {}));
    EXPECT_TRUE(eou.usesFusedDecoder());
    EXPECT_EQ(support::readText(folder / cut), support::readText(published / cut));
    for (size_t k = 0; k < files.size(); ++k)
      EXPECT_EQ(requests(files[k]) - before[k], files[k] == cut ? 1u : 0u) << files[k];
  }
}

// A repository that also holds the fused decoder: a download from an empty
// cache leaves what the recogniser reads whole, whether it reads the fused
// decoder or not, so the next loads need nothing of the hub, offline or with
// the hub gone.
TEST_F(StreamingEouTest, AFreshDownloadLoadsAgainOfflineAndWithoutTheHub) {
  const StreamingChunkSize size = StreamingChunkSize::ms160;
  const Repo repo = size.repo();
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  aurelo::testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  StreamingModelBuilder::writeEou(published, support::eouModel(160));
  ASSERT_TRUE(fs::exists(published / "decoder_joint_decision_fused.mlmodelc/model.mil"));
  aurelo::testing::publishFolder(hub, repo.remotePath(), published, *repo.subPath() + "/");
  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "fused" : "reference");
    tempHome.setEnv("AURELO_EOU_FUSED", fused ? std::optional<std::string>("1") : std::nullopt);
    tempHome.setEnv("REGISTRY_URL", hub.server.baseURL());
    ModelHub::setOfflineMode(false);
    fs::remove_all(base());
    StreamingEouAsrManager downloaded(std::nullopt, size);
    ASSERT_NO_THROW(downloaded.loadModels(base(), std::nullopt, {}));
    EXPECT_EQ(downloaded.usesFusedDecoder(), fused);
    const size_t requests = hub.server.requestCount();

    ModelHub::setOfflineMode(true);
    StreamingEouAsrManager offline(std::nullopt, size);
    EXPECT_NO_THROW(offline.loadModels(base(), std::nullopt, {}));
    EXPECT_EQ(offline.usesFusedDecoder(), fused);

    ModelHub::setOfflineMode(false);
    tempHome.setEnv("REGISTRY_URL", "http://127.0.0.1:9/");  // nothing listens there
    StreamingEouAsrManager unreachable(std::nullopt, size);
    EXPECT_NO_THROW(unreachable.loadModels(base(), std::nullopt, {}));
    EXPECT_EQ(unreachable.usesFusedDecoder(), fused);
    EXPECT_EQ(hub.server.requestCount(), requests);
  }
}

}  // namespace
}  // namespace aurelo
