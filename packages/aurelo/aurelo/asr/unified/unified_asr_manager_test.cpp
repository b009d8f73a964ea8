/*
 * Drives UnifiedAsrManager through loading, transcribing, buffering, resetting and cleaning up, on
 * generated models and synthetic pulse audio whose expected text is known. UnifiedModelBuilder
 * writes a model folder below a temporary home, loadModels reads it, and the audio then goes in
 * either whole through transcribe or piecewise through appendAudio and finish. ModelHub's offline
 * switch is static state that outlives a single manager, so the fixture saves it before a test and
 * restores it afterwards. With the switch on, an attempted download surfaces as an error; the two
 * download tests turn it off and serve files from a fake hub. The window arithmetic of
 * UnifiedBatchLayout is checked separately, without models.
 */
#include "aurelo/asr/unified/unified_asr_manager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/streaming_model_variant.h"
#include "aurelo/asr/streaming/streaming_test_support.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "support/unified_model_builder.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using aurelo::testing::inPieces;
using aurelo::testing::pcmBuffer;
using support::UnifiedModelBuilder;

// Of these values the batch layout reads only the sample rate, 16000, and the encoder frame, 1280
// samples; the 70, 13 and 13 context frames play no part in its window sizes.
const UnifiedConfig kConfig(70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10);
// Folder below base() in which the three-argument loadModels finds its files. The one-argument
// form is given this folder itself instead of its parent.
constexpr const char* kFolder = "parakeet-unified-en-0.6b";

// Every file below `folder`, offered by the hub under the repository.
void serveFolder(testing::FakeHub& hub, const fs::path& folder) {
  // The walk is recursive because a model can be a directory of files. Directories themselves are
  // skipped, and the relative path keeps the nested layout, so a fetched file lands in the same
  // place below the cache folder.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      hub.addFile(Repo(Repo::parakeetUnified).remotePath(), fs::relative(entry.path(), folder).string(),
                  support::readText(entry.path()));
}

// Fixture for tests that need models on disk. The models go below the temporary home, and the
// hub's offline switch is put back after each test, so a test may set it freely.
class UnifiedOfflineTest : public support::TempHomeTest {
 protected:
  void SetUp() override { wasOffline_ = ModelHub::offlineMode(); }
  void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

  fs::path base() const { return tempHome.root() / "models"; }
  // Writes a complete offline model folder for the given precision and returns a manager that has
  // loaded it. The encoder on disk and the one asked for must agree, hence the same precision goes
  // to both. Offline mode stays on after the return, until TearDown.
  std::unique_ptr<UnifiedAsrManager> loaded(UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
    UnifiedModelBuilder::writeOffline(base() / kFolder, {}, std::string(rawValue(precision)));
    auto unified = std::make_unique<UnifiedAsrManager>(std::nullopt, kConfig, precision);
    ModelHub::setOfflineMode(true);  // a cached folder needs no hub
    unified->loadModels(base(), std::nullopt, {});
    return unified;
  }

 private:
  bool wasOffline_ = false;
};

TEST(UnifiedBatchLayout, WindowsOverlapByTwoSecondsAndStartOnlyWhenTheyReachFurther) {
  // 15 s is 240,000 samples or 187.5 frames of 1280, cut to 187 frames: 239,360 samples. The 2 s
  // overlap is exactly 25 frames, which leaves a stride of 162 frames.
  const UnifiedBatchLayout layout{kConfig};
  EXPECT_EQ(layout.windowSamples(), 239360);
  EXPECT_EQ(layout.overlapSamples(), 32000);
  EXPECT_EQ(layout.strideSamples(), 207360);
  struct Row {
    int64_t samples;
    std::vector<int64_t> starts;
  };
  // The rows sit on both sides of each boundary. A start is kept only if start + 32,000 is below
  // the total: for 446,720 samples the third start, 414,720, reaches exactly 446,720 and is
  // dropped, while one more sample keeps it.
  const Row rows[] = {{0, {}},
                      {1, {0}},
                      {239360, {0}},
                      {239361, {0, 207360}},
                      {446720, {0, 207360}},
                      {446721, {0, 207360, 414720}},
                      {480000, {0, 207360, 414720}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    EXPECT_EQ(layout.chunkStarts(row.samples), row.starts);
  }
}

// In the pulse audio a pair {3, 4} is word w3 lasting four frames, and a pair beginning with 0 is
// a gap that yields no text.
TEST_F(UnifiedOfflineTest, MarkedRecordingsOfAnyLengthTranscribeToTheirText) {
  auto unified = loaded();
  struct Row {
    const char* name;
    std::vector<float> samples;
    std::string text;
  };
  auto [words, wordsText] = support::pulseWords(30, 11);
  // The pairs before w4 add up to 3 + 3 + 1 + 2 + 177 = 186 frames, so w4 begins in the last of
  // the 187 frames of a window, the hardest place to recognise it.
  const std::vector<std::pair<int, int>> edge{{0, 3}, {2, 3}, {0, 1}, {6, 2}, {0, 177}, {4, 3}};  // w4 from frame 186
  std::vector<float> oneWindow = support::pulseSpeech(edge);
  oneWindow.resize(239360);  // the last word cut to its first frame
  // One sample more than a window starts a second one at 207,360, which is frame 162. Frame 186,
  // where w4 begins, is then covered by both windows, and the expected text holds w4 once, so the
  // join must not repeat it.
  std::vector<float> twoWindows = support::pulseSpeech(edge);
  twoWindows.resize(239361);
  const Row rows[] = {
      {"empty", {}, ""},
      {"a few words", support::pulseSpeech({{0, 2}, {3, 4}, {0, 1}, {5, 2}, {0, 3}}), "w3 w5"},
      {"a whole window", oneWindow, "w2 w6 w4"},
      {"one sample past a window", twoWindows, "w2 w6 w4"},
      {"30 s in three windows", support::pulseSpeech(words), wordsText},
  };
  // One manager serves all rows, so text or decoder state left over from one recording would show
  // up in the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unified->transcribe(row.samples), row.text);
  }
  // A buffer already in the target format goes straight in.
  EXPECT_EQ(unified->transcribe(pcmBuffer(support::pulseSpeech({{7, 3}, {0, 2}}))), "w7");
}

// Audio holding samples that are not numbers is refused before the front
// end sees it, and the recogniser goes on as before.
TEST_F(UnifiedOfflineTest, AudioThatIsNotNumbersIsRefusedAndTheRecogniserGoesOn) {
  auto unified = loaded();
  const auto speech = support::pulseSpeech({{0, 2}, {3, 4}, {0, 1}, {5, 2}, {0, 3}});
  // The two bad inputs differ in where the fault lies: a single NaN inside otherwise good speech,
  // and 16,000 NaN samples, one second, ahead of speech that is intact.
  auto oneNaN = speech;
  oneNaN[10] = NAN;
  std::vector<float> secondThenSpeech(16000, NAN);
  secondThenSpeech.insert(secondThenSpeech.end(), speech.begin(), speech.end());
  const std::string refusal = "ASR processing failed: audio holds samples that are not finite numbers or are out of range";
  for (const auto& bad : {oneNaN, secondThenSpeech}) {
    try {
      unified->transcribe(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), refusal);
    }
    // Buffered audio is refused when it is appended, not later at finish.
    EXPECT_THROW(unified->appendAudio(pcmBuffer(bad)), ASRError);
    EXPECT_EQ(unified->transcribe(speech), "w3 w5");
  }
  // Both refused buffers were offered to appendAudio before this. Getting just the text of the
  // good speech shows that nothing of them stayed in the buffer.
  unified->appendAudio(pcmBuffer(speech));
  EXPECT_EQ(unified->finish(), "w3 w5");
}

TEST_F(UnifiedOfflineTest, FinishTranscribesTheBufferOnceAndReportsIt) {
  auto unified = loaded();
  const auto [words, text] = support::pulseWords(20, 5);
  const auto samples = support::pulseSpeech(words);
  std::vector<std::string> reported;
  // The callback reads the manager while finish is still running, so the partial transcript must
  // be set before the callback is made, and no lock that the getter needs may be held during it.
  unified->setPartialTranscriptCallback([&](const std::string& t) {
    reported.push_back(t);
    EXPECT_EQ(unified->getPartialTranscript(), t);  // the getters stay usable inside the callback
  });
  // Pieces of 7000 samples do not line up with the 1280-sample frames. In this offline manager
  // processBufferedAudio yields no text in between; recognition waits for finish.
  inPieces(samples, 7000, [&](const audio::PCMBuffer& piece) {
    unified->appendAudio(piece);
    unified->processBufferedAudio();
    EXPECT_EQ(unified->getPartialTranscript(), "");
  });
  EXPECT_EQ(unified->finish(), text);
  EXPECT_EQ(unified->getPartialTranscript(), text);
  EXPECT_EQ(reported, std::vector<std::string>{text});
  // The first finish used up the buffer, so a second one without new audio returns empty text
  // instead of the same transcript again.
  EXPECT_EQ(unified->finish(), "");

  // reset must drop audio that is still waiting as well as the transcript; otherwise the finish
  // below would recognise these samples.
  unified->appendAudio(pcmBuffer(samples));
  unified->reset();
  EXPECT_EQ(unified->getPartialTranscript(), "");
  EXPECT_EQ(unified->finish(), "");
}

TEST_F(UnifiedOfflineTest, NothingRecognisesWithoutModels) {
  auto unified = std::make_unique<UnifiedAsrManager>(std::nullopt, kConfig, UnifiedEncoderPrecision::int8);
  const auto samples = support::pulseSpeech({{3, 3}});
  // Appending works before any models are loaded; only recognising needs them.
  unified->appendAudio(pcmBuffer(samples));
  // Two lambdas have different types, so both are wrapped in std::function to share one list. They
  // hold references to the manager, which is not replaced until the loop is over.
  for (auto call : {std::function<void()>([&] { unified->transcribe(samples); }),
                    std::function<void()>([&] { unified->finish(); })}) {
    try {
      call();
      FAIL() << "recognised without models";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), "AsrManager not initialized. Call initialize() first.");
    }
  }
  // This is a new manager, so the audio appended to the earlier one is gone. The steps after it
  // show that cleanup makes transcribe throw and that the same object can be loaded again.
  unified = loaded();
  EXPECT_EQ(unified->transcribe(samples), "w3");
  unified->cleanup();
  EXPECT_THROW(unified->transcribe(samples), ASRError);
  unified->loadModels(base() / kFolder);
  EXPECT_EQ(unified->transcribe(samples), "w3");
}

TEST_F(UnifiedOfflineTest, EncoderWithoutItsLengthFails) {
  // The encoder is written without its length output. Loading still succeeds, and the lack is
  // noticed only when transcribe runs the encoder.
  UnifiedModelBuilder::writeOffline(base() / kFolder, {.encoderGivesLength = false});
  UnifiedAsrManager unified(std::nullopt, kConfig, UnifiedEncoderPrecision::int8);
  unified.loadModels(base() / kFolder);
  try {
    unified.transcribe(support::pulseSpeech({{3, 3}}));
    FAIL() << "transcribed";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), "ASR processing failed: Unified encoder failed to produce output");
  }
}

TEST_F(UnifiedOfflineTest, ACachedFolderCountsOnlyWithEveryRequiredFile) {
  ModelHub::setOfflineMode(true);  // any download is refused, so an attempt shows
  struct Row {
    const char* name;
    UnifiedEncoderPrecision precision;
    std::set<std::string> omit;
    std::string written;  // precision of the encoder on disk
    bool downloads;
  };
  // The last row has a complete folder, but for the other precision: an int8 encoder on disk does
  // not satisfy an fp16 manager, so it too counts as needing a download.
  const Row rows[] = {
      {"complete", UnifiedEncoderPrecision::int8, {}, "int8", false},
      {"complete, 16-bit", UnifiedEncoderPrecision::fp16, {}, "fp16", false},
      {"an interrupted download without its metadata", UnifiedEncoderPrecision::int8, {"metadata.json"}, "int8", true},
      {"no joint", UnifiedEncoderPrecision::int8, {"parakeet_unified_joint_decision_single_step.mlmodelc"}, "int8", true},
      {"only the 8-bit encoder for a 16-bit recogniser", UnifiedEncoderPrecision::fp16, {}, "int8", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, files left by the row before would fill the gaps that this row leaves on
    // purpose.
    fs::remove_all(base());
    UnifiedModelBuilder::writeOffline(base() / kFolder, {.omit = row.omit}, row.written);
    UnifiedAsrManager unified(std::nullopt, kConfig, row.precision);
    if (!row.downloads) {
      unified.loadModels(base(), std::nullopt, {});
      EXPECT_EQ(unified.transcribe(support::pulseSpeech({{1, 2}})), "w1");
      continue;
    }
    try {
      unified.loadModels(base(), std::nullopt, {});
      FAIL() << "loaded";
    } catch (const DownloadError& error) {
      // The kind matters: networkDisabled shows that the manager turned to the hub, whereas a
      // failure to read the incomplete folder would be a different error.
      EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    }
  }
}

// Starts from a folder lacking two files and checks that the hub supplies them, that progress is
// reported at least once, and that the compute units passed to loadModels are the ones the manager
// keeps.
TEST_F(UnifiedOfflineTest, MissingFilesAreFetchedFromTheHubAndTheConfigurationKept) {
  testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  UnifiedModelBuilder::writeOffline(published, {}, "fp16");
  serveFolder(hub, published);
  // Half a download from before: the hub completes it.
  UnifiedModelBuilder::writeOffline(base() / kFolder, {.omit = {"vocab.json", "metadata.json"}}, "fp16");
  ModelHub::setOfflineMode(false);
  UnifiedAsrManager unified(std::nullopt, kConfig, UnifiedEncoderPrecision::fp16);
  std::vector<double> progress;
  const coreml::MLModelConfiguration cpu{.computeUnits = coreml::MLComputeUnits::cpuOnly};
  unified.loadModels(base(), cpu, [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
  EXPECT_FALSE(progress.empty());
  EXPECT_TRUE(fs::exists(base() / kFolder / "vocab.json"));
  EXPECT_EQ(unified.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(unified.transcribe(support::pulseSpeech({{0, 1}, {5, 2}, {0, 1}, {2, 2}})), "w5 w2");
}

// A download cut off while any one file was arriving (every other file
// there, that one half received) is completed from the hub without a
// repair fetching the rest again, and the models then load.
TEST_F(UnifiedOfflineTest, ADownloadCutOffAtAnyOfItsFilesIsCompletedAndThenLoads) {
  testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  UnifiedModelBuilder::writeOffline(published, {}, "int8");
  serveFolder(hub, published);
  ModelHub::setOfflineMode(false);
  // Paths relative to the published folder, gathered once, so that they serve for the cache path,
  // the request target and the key of the counts alike.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(published))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), published));
  const auto target = [](const fs::path& file) {
    return testing::FakeHub::fileTarget(Repo(Repo::parakeetUnified).remotePath(), file.string());
  };
  for (const fs::path& cut : files) {
    SCOPED_TRACE(cut.string());
    fs::remove_all(base());
    // Copying a folder recursively creates the target folder but not its missing parents.
    fs::create_directories(base());
    fs::copy(published, base() / kFolder, fs::copy_options::recursive);
    const std::string whole = support::readText(published / cut);
    fs::remove(base() / kFolder / cut);
    // Leaves the first half under the .partial name and nothing under the final name, as an
    // interrupted transfer would.
    support::writeText(base() / kFolder / (cut.string() + ".partial"), whole.substr(0, whole.size() / 2));
    std::map<fs::path, size_t> before;
    // The hub counts over the whole test, so the counts are taken anew for each cut file. After
    // loading, the cut file must be up by exactly one and the others unchanged.
    for (const fs::path& file : files) before[file] = hub.server.requestCount(target(file));
    UnifiedAsrManager unified(std::nullopt, kConfig, UnifiedEncoderPrecision::int8);
    unified.loadModels(base(), std::nullopt, {});
    for (const fs::path& file : files)
      EXPECT_EQ(hub.server.requestCount(target(file)), before[file] + (file == cut ? 1 : 0)) << file;
    EXPECT_EQ(support::readText(base() / kFolder / cut), whole);
    EXPECT_EQ(unified.transcribe(support::pulseSpeech({{0, 1}, {5, 2}, {0, 1}, {2, 2}})), "w5 w2");
  }
}

TEST_F(UnifiedOfflineTest, TheFactoryOfflineVariantTranscribesThroughTheStreamingInterface) {
  UnifiedModelBuilder::writeOffline(base() / kFolder, {});
  auto engine = StreamingModelVariant(StreamingModelVariant::parakeetUnifiedOffline15s).createManager();
  // A plain pointer into the object that engine owns. It is needed for loadModels with a base
  // folder; audio and finish then go through the interface.
  auto* unified = dynamic_cast<UnifiedAsrManager*>(engine.get());
  ASSERT_NE(unified, nullptr);
  ModelHub::setOfflineMode(true);
  unified->loadModels(base(), std::nullopt, {});
  engine->appendAudio(pcmBuffer(support::pulseSpeech({{4, 3}, {0, 1}, {1, 2}})));
  EXPECT_EQ(engine->finish(), "w4 w1");
}

}  // namespace
}  // namespace aurelo
