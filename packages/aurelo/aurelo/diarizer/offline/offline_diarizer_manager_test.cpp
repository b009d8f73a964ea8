/*
 * Runs the manager end to end on small models written to a temporary home and on synthetic
 * recordings whose speaker turns are known. The first group installs models directly and checks
 * accuracy, refusals, progress, optional outputs and cleanup of temporary samples. The next group
 * goes through prepareModels with local stores to check caching and forced reloads. The last group
 * serves a release from a loopback hub, damages the cached copy and compares the captured log
 * lines, fetch counts and files left behind. Expected log lines are checked in order, so rewording
 * or reordering a message in the manager breaks these tests.
 */
#include "aurelo/diarizer/offline/offline_diarizer_manager.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/diarizer/diarization_der.h"
#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "coreml/ml_error.h"
#include "foundation/error.h"
#include "log/log_sink.h"
#include "support/diarizer_model_builder.h"
#include "support/immutable_flag.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::DiarizerModelBuilder;
using support::MarkerTurn;

// Models loaded from a folder the test writes, as the meeting code hands them over.
OfflineDiarizerModels testModels(const fs::path& folder, const support::DiarizerModelOptions& options = {}) {
  // The models are opened straight from the files, bypassing stores, repair and prewarming, so a
  // test that uses this helper exercises the pipeline alone.
  DiarizerModelBuilder::write(folder, options);
  OfflineDiarizerModels models;
  models.segmentationModel = coreml::MLModel::load(folder / "Segmentation.mlmodelc");
  models.fbankModel = coreml::MLModel::load(folder / "FBank.mlmodelc");
  models.embeddingModel = coreml::MLModel::load(folder / "Embedding.mlmodelc");
  models.pldaRhoModel = coreml::MLModel::load(folder / "PldaRho.mlmodelc");
  models.pldaPsi = OfflineDiarizerModels::loadPLDAPsi(folder);
  return models;
}

OfflineDiarizerConfig meetingConfig() {
  // Returned by value, so a test can change one setting on its own copy without touching the
  // others.
  auto config = OfflineDiarizerConfig::defaultConfig().withSpeakers(std::nullopt, 10);
  config.postProcessing.exclusiveSegments = false;
  return config;
}

std::vector<DERSpeakerSegment> reference(const std::vector<MarkerTurn>& turns) {
  std::vector<DERSpeakerSegment> out;
  // These labels differ from the "S1" style of the results on purpose of scoring alone: the error
  // rate pairs reference and found speakers by overlap in time, not by name.
  for (const auto& t : turns) out.push_back({"speaker" + std::to_string(t.marker), t.start, t.end});
  return out;
}

std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
  std::vector<DERSpeakerSegment> out;
  for (const auto& s : result.segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return out;
}

class OfflineDiarizerManagerTest : public support::TempHomeTest {
 protected:
  fs::path modelFolder() const { return tempHome.root() / "models"; }
};

// Ten minutes of three speakers, written to a file and read through the
// disk-backed source, diarized by the real executor and algorithms.
void expectTenMinutesDiarized(const fs::path& root, std::optional<double> noiseSnrDb, double maximumErrorRate) {
  // The turns are both the script for the audio and the reference it is scored against, so no
  // hand-made labels are needed.
  const auto turns = support::markerConversation(600, 3, 11);
  OfflineDiarizerManager manager(meetingConfig());
  manager.initialize(testModels(root / "models"));
  const fs::path wav = root / "meeting.wav";
  audio::writeAudioFile(wav, support::markerRecording(turns, 600, noiseSnrDb), 1, 16000, audio::AudioFileType::wav16);
  const DiarizationResult result = manager.process(wav);
  // The rate is missed, false and confused time divided by reference speech. With 500 s of speech,
  // a limit of 0.01 allows 5 s for the three together.
  const DERResult der = DiarizationDER::compute(reference(turns), hypothesis(result), 0.01, 0.0);
  EXPECT_LE(der.der, maximumErrorRate) << "miss " << der.miss << " s, false alarm " << der.falseAlarm
                                       << " s, confusion " << der.confusion << " s of " << der.totalRefSpeech << " s";
  std::set<std::string> speakers;
  for (const auto& s : result.segments) speakers.insert(s.speakerId);
  // The exact set matters beside the error rate: a spurious fourth speaker with a very short turn
  // would barely move the rate, but fails here.
  EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2", "S3"}));
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 3u);
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->postProcessingSeconds, 0);
  // Above zero because the file overload measures the conversion; the overload that takes samples
  // passes 0.
  EXPECT_GT(result.timings->audioLoadingSeconds, 0);
}

TEST_F(OfflineDiarizerManagerTest, TenMinutesOfThreeSpeakersAtUnderOnePercentError) {
  // No noise is mixed in, so this is the strict bound: one percent.
  expectTenMinutesDiarized(tempHome.root(), std::nullopt, 0.01);
}

TEST_F(OfflineDiarizerManagerTest, TenMinutesOfThreeSpeakersInWhiteNoiseAtUnderTenPercentError) {
  // The same conversation with noise at a 10 dB signal-to-noise ratio. The limit on the error is
  // ten times looser, but exactly three speakers are still required.
  expectTenMinutesDiarized(tempHome.root(), 10.0, 0.10);
}

TEST_F(OfflineDiarizerManagerTest, AnInvalidConfigurationFailsBeforeAnyModelWork) {
  auto config = meetingConfig();
  // A batch size that validate() rejects. The audio itself is valid, so the configuration is the
  // sole reason to fail.
  config.embedding.batchSize = 40;
  OfflineDiarizerManager manager(config);  // no models: preparing them would reach the model hub
  try {
    manager.process(std::vector<float>(16000, 0.1f));
    FAIL() << "ran";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::invalidBatchSize);
  }
  // Still empty, which shows that validation came before the call to prepareModels inside process.
  EXPECT_FALSE(manager.models());
}

// A recording holding samples that are not numbers is refused before any
// window is segmented, in memory or read from a file.
TEST_F(OfflineDiarizerManagerTest, AudioThatIsNotNumbersIsRefusedBeforeAnyWindow) {
  OfflineDiarizerManager manager(meetingConfig());
  manager.initialize(testModels(modelFolder()));
  auto audio = support::markerRecording({{2, 1, 9}}, 12);
  // Sample 20000 lies at 1.25 s, inside the speaker's turn from 1 s to 9 s, so the bad value sits
  // in audio that would otherwise be diarized.
  audio[20000] = NAN;
  const fs::path wav = tempHome.root() / "nan.wav";
  // Written as floating point because 16-bit integer samples cannot hold a NaN, and the file run
  // must meet the same bad value.
  audio::writeAudioFile(wav, audio, 1, 16000, audio::AudioFileType::wavFloat);
  size_t windows = 0;
  const auto count = [&](int64_t, int64_t) { ++windows; };
  // Wrapping both overloads as functions without arguments lets one loop check the in-memory and
  // the file path. The vector is passed by value, so the first call leaves `audio` intact.
  for (auto call : {std::function<void()>([&] { manager.process(audio, count); }),
                    std::function<void()>([&] { manager.process(wav, count); })}) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
      EXPECT_NE(e.description().find("audio holds samples that are not finite numbers or are out of range"), std::string::npos)
          << e.description();
    }
  }
  // Progress is reported for each window before it is handed on, so a count of zero shows that
  // segmentation never delivered one.
  EXPECT_EQ(windows, 0u);
  // The same manager then handles a clean recording, so a refusal leaves nothing behind that
  // spoils later runs.
  EXPECT_EQ(manager.process(support::markerRecording({{2, 1, 9}}, 12)).segments.size(), 1u);
}

TEST_F(OfflineDiarizerManagerTest, NothingHeardIsNoSpeech) {
  OfflineDiarizerManager manager(meetingConfig());
  manager.initialize(testModels(modelFolder()));
  std::vector<std::pair<int64_t, int64_t>> progress;
  const auto record = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };
  // The empty recording and 25 s of silence must end in the same error, although the silent one
  // goes through every window first.
  for (size_t samples : {size_t(0), size_t(16000 * 25)}) {
    SCOPED_TRACE(samples);
    progress.clear();
    try {
      manager.process(std::vector<float>(samples, 0.0f), record);
      FAIL() << "found speech";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
    }
    // Progress is compared for the silent recording alone; for the empty one just the error is
    // fixed.
    if (samples > 0) {
      // 25 s in 2 s steps: 13 windows, reported in order.
      ASSERT_EQ(progress.size(), 13u);
      for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], std::make_pair(int64_t(i + 1), int64_t(13)));
    }
  }
}

TEST_F(OfflineDiarizerManagerTest, ChunkEmbeddingsAndTheExportCoverEveryEmbedding) {
  auto config = meetingConfig();
  config.exposeChunkEmbeddings = true;
  // Asking for both outputs in one run lets their counts be compared below, since both are built
  // from the same list of embeddings.
  config.exportSettings.embeddingsPath = (tempHome.root() / "embeddings.json").string();
  OfflineDiarizerManager manager(config);
  manager.initialize(testModels(modelFolder()));
  // Two turns separated by a second of silence in a 26 s recording, one for each speaker.
  const std::vector<MarkerTurn> turns{{0, 0.5, 12}, {1, 13, 25}};
  const auto result = manager.process(support::markerRecording(turns, 26));
  ASSERT_TRUE(result.chunkEmbeddings);
  ASSERT_FALSE(result.chunkEmbeddings->empty());
  std::set<std::string> ids;
  for (const auto& e : *result.chunkEmbeddings) {
    ids.insert(e.speakerId);
    EXPECT_EQ(e.embedding256.size(), 256u);
    EXPECT_EQ(e.rho128.size(), 128u);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"S1", "S2"}));
  const auto exported = nlohmann::json::parse(support::readText(tempHome.root() / "embeddings.json"));
  EXPECT_EQ(exported.size(), result.chunkEmbeddings->size());
  // Overlapping windows see each turn several times, yet each must come out as a single segment.
  EXPECT_EQ(hypothesis(result).size(), 2u);
}

TEST_F(OfflineDiarizerManagerTest, ChunkEmbeddingsAreAbsentUnlessAskedAndAFailedExportFailsTheRun) {
  const std::vector<MarkerTurn> turns{{0, 0.5, 12}, {1, 13, 25}};
  OfflineDiarizerManager plain(meetingConfig());
  plain.initialize(testModels(modelFolder()));
  const auto result = plain.process(support::markerRecording(turns, 26));
  // The optional itself is empty, which differs from a list without entries: the embeddings were
  // not asked for.
  EXPECT_FALSE(result.chunkEmbeddings.has_value());
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->postProcessingSeconds, 0);

  auto config = meetingConfig();
  // The parent folder does not exist, so the file cannot be opened. The error must reach the
  // caller even though diarization has finished by then.
  config.exportSettings.embeddingsPath = (tempHome.root() / "missing" / "embeddings.json").string();
  OfflineDiarizerManager exporting(config);
  exporting.initialize(testModels(modelFolder()));
  EXPECT_THROW(exporting.process(support::markerRecording(turns, 26)), foundation::PlatformError);
}

// 3.9 s of one speaker: windows start at 0 s and 2 s, and only the first
// holds a fifth of its length of speech, so one embedding is clustered.
TEST_F(OfflineDiarizerManagerTest, OneTimedEmbeddingMakesOneSpeaker) {
  auto config = meetingConfig();
  config.exposeChunkEmbeddings = true;
  OfflineDiarizerManager manager(config);
  manager.initialize(testModels(modelFolder()));
  // The speech runs from 0.2 s to 3.8 s, so the first window holds 3.6 s of it and the second,
  // starting at 2 s, holds 1.8 s. Clustering then gets a single vector with no other to compare it
  // with.
  const auto result = manager.process(support::markerRecording({{1, 0.2, 3.8}}, 3.9));
  ASSERT_TRUE(result.chunkEmbeddings);
  EXPECT_EQ(result.chunkEmbeddings->size(), 1u);
  ASSERT_FALSE(result.segments.empty());
  for (const auto& s : result.segments) EXPECT_EQ(s.speakerId, "S1");
  // The outer edges are checked rather than the number of segments, with 0.05 s of slack for the
  // frame grid.
  EXPECT_NEAR(result.segments.front().startTimeSeconds, 0.2, 0.05);
  EXPECT_NEAR(result.segments.back().endTimeSeconds, 3.8, 0.05);
}

TEST_F(OfflineDiarizerManagerTest, TheTemporarySampleFileIsGoneAfterAFileRunEvenWhenItFails) {
  const fs::path wav = tempHome.root() / "silence.wav";
  audio::writeAudioFile(wav, std::vector<float>(16000 * 3, 0.0f), 1, 16000, audio::AudioFileType::wav16);
  auto invalid = meetingConfig();
  invalid.embedding.batchSize = 0;  // fails validation after the conversion
  // Two ways to fail after the conversion: the valid configuration goes through the whole pipeline
  // and finds no speech, while the other is stopped by validation. Both end in the same exception
  // type.
  for (const auto& config : {meetingConfig(), invalid}) {
    OfflineDiarizerManager manager(config);
    manager.initialize(testModels(modelFolder()));
    EXPECT_THROW(manager.process(wav), OfflineDiarizationError);
    // A fresh temporary name is made just to learn which folder such files go to. If that folder
    // does not exist, there is nothing left over to look for.
    const fs::path scratch = AudioSourceFactory::makeTemporaryURL().parent_path();
    if (!fs::exists(scratch)) continue;
    for (const auto& entry : fs::directory_iterator(scratch))
      EXPECT_EQ(entry.path().filename().string().rfind("aurelo-streaming-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(OfflineDiarizerManagerTest, PreparesModelsFromTheCacheOnceAndPrewarmsThem) {
  // prepareModels takes the parent folder, and the cache proper is the "speaker-diarization"
  // folder below it.
  DiarizerModelBuilder::write(modelFolder() / "speaker-diarization");
  LocalModelStore store;
  OfflineDiarizerManager manager(meetingConfig(), &store);
  manager.prepareModels(modelFolder());
  ASSERT_TRUE(manager.models());
  const auto first = manager.models()->segmentationModel;
  manager.prepareModels(modelFolder());
  // Comparing the pointers proves that the second call returned early; a new load would have made
  // another model object.
  EXPECT_EQ(manager.models()->segmentationModel, first);  // already prepared: not loaded again
  EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, DiarizerModelBuilder::kPsi));
  EXPECT_EQ(manager.process(support::markerRecording({{2, 1, 9}}, 12)).segments.size(), 1u);
}

// A store that can fetch again: it copies the release the test wrote into
// whatever the cache folder lacks, then opens the models from the cache.
class FetchingStore : public AsrModelStore {
 public:
  // `release` is the folder that stands for the remote side. It is kept apart from the cache, so
  // purging the cache does not harm it.
  explicit FetchingStore(fs::path release) : release_(std::move(release)) {}
  Models loadModelsOnce(Repo, const std::vector<std::string>& names, const fs::path& directory,
                        coreml::MLComputeUnits units, const std::optional<std::string>&,
                        const ProgressHandler&) override {
    const fs::path cache = directory / "speaker-diarization";
    // Existing files are skipped, so a file left in the cache stays as it was. That lets the test
    // tell a purged folder from one that was kept.
    fs::copy(release_, cache, fs::copy_options::recursive | fs::copy_options::skip_existing);
    Models models;
    for (const auto& name : names) models[name] = coreml::MLModel::load(cache / name, {.computeUnits = units});
    return models;
  }
  // Reporting that it is online is what allows prepareModels to purge the cache before loading.
  bool offlineMode() const override { return false; }
  std::string fetchFile(const net::URL&, const std::string&, int, double) override { return {}; }

 private:
  fs::path release_;
};

TEST_F(OfflineDiarizerManagerTest, AForcedReloadPurgesOnlyWhatCanBeFetchedAgain) {
  const fs::path release = tempHome.root() / "release";
  DiarizerModelBuilder::write(release);
  const fs::path cache = modelFolder() / "speaker-diarization";
  FetchingStore fetching(release);
  LocalModelStore local;
  struct Row {
    const char* name;
    AsrModelStore* store;
    bool purged;
  };
  for (const Row& row : {Row{"fetchable", &fetching, true}, Row{"offline", &local, false}}) {
    SCOPED_TRACE(row.name);
    // Each row starts from a newly written cache, so the stray file of the row before cannot
    // influence it.
    fs::remove_all(cache);
    DiarizerModelBuilder::write(cache);
    OfflineDiarizerManager manager(meetingConfig(), row.store);
    manager.prepareModels(modelFolder());
    const auto first = manager.models()->segmentationModel;
    // This file is not part of the release, so no fetch can bring it back: it survives exactly
    // when the folder was not purged.
    support::writeText(cache / "stale.txt", "x");
    manager.prepareModels(modelFolder(), std::nullopt, true);
    // Both rows must load again; being offline changes whether the cache is removed, not whether
    // the reload happens.
    EXPECT_NE(manager.models()->segmentationModel, first) << "loaded again";
    EXPECT_EQ(fs::exists(cache / "stale.txt"), !row.purged);
    EXPECT_TRUE(fs::exists(cache / "Segmentation.mlmodelc"));
  }
}

// The fallback against the model hub on loopback: a model the executor
// cannot open is fetched afresh once, and the pipeline's lines tell how it
// went.
class OfflineDiarizerFallbackTest : public OfflineDiarizerManagerTest {
 protected:
  void SetUp() override {
    // The release is served from its own folder, so tests can damage the cache while the hub keeps
    // sound copies.
    DiarizerModelBuilder::write(release());
    serve(release());
    ModelHub::setOfflineMode(false);
  }
  // An immutable folder would resist deletion with the temporary home, so the flag is cleared here
  // even when a test ends early.
  void TearDown() override { support::clearImmutableBelow(modelFolder()); }

  fs::path release() const { return tempHome.root() / "release"; }
  fs::path cache() const { return modelFolder() / "speaker-diarization"; }
  void serve(const fs::path& folder) {
    // Files are registered under their path relative to the release, which is how they are named
    // in the repository and in fetches().
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file())
        hub.addFile(kRepo, fs::relative(entry.path(), folder).string(), support::readText(entry.path()));
  }
  // The cache as a finished download left it, with a segmentation model
  // whose program is not one.
  void writeBrokenCache() {
    // Every file is present and one has the wrong content, so the load fails on opening the model
    // rather than on a missing file.
    DiarizerModelBuilder::write(cache());
    support::writeText(cache() / kBrokenFile, "not a program");
  }
  // Counts requests at the server, which separates a real download from a file found in the cache.
  size_t fetches(const std::string& file) const { return hub.server.requestCount(testing::FakeHub::fileTarget(kRepo, file)); }
  // The pipeline's own lines above debug, "info: ..." or "error: ..."
  // (warnings reach the system log as errors).
  std::vector<std::string> lines() const {
    // Filtering by category and level keeps lines from other components, and the prewarm and
    // timing lines logged at debug, out of the exact counts below.
    std::vector<std::string> out;
    for (const auto& entry : sink->entries())
      if (entry.category == "OfflineDiarizer" && entry.type != oslog::LogType::debug)
        out.push_back(std::string(entry.type == oslog::LogType::info ? "info" : "error") + ": " + entry.message);
    return out;
  }

  static constexpr const char* kBrokenFile = "Segmentation.mlmodelc/model.mil";
  const std::string kRepo = Repo(Repo::diarizer).remotePath();
  testing::FakeHub hub{tempHome};
  std::shared_ptr<oslog::CaptureSink> sink = std::make_shared<oslog::CaptureSink>();
  // Declared after `sink` because members are initialized in order of declaration, and this one
  // needs the sink to exist.
  oslog::ScopedSink scopedSink{sink};
};

// Starting rfind at position 0 permits a match at the very beginning and nowhere else.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(OfflineDiarizerFallbackTest, AFreshCopyThatOpensCompletesTheFallback) {
  writeBrokenCache();
  OfflineDiarizerManager manager(meetingConfig());
  manager.prepareModels(modelFolder());
  ASSERT_TRUE(manager.models());
  EXPECT_EQ(fetches(kBrokenFile), 1u);
  // The parameters file was sound, yet it is fetched too: the repair replaces the whole folder,
  // not just the file that failed.
  EXPECT_EQ(fetches("plda-parameters.json"), 1u);
  const auto logged = lines();
  // Two lines come from the observer and two from prepareModels, which logs the installation
  // before it sums up the fallback.
  ASSERT_EQ(logged.size(), 4u) << ::testing::PrintToString(logged);
  EXPECT_TRUE(startsWith(logged[0], "error: Initial offline diarizer model load failed: model 'Segmentation': "));
  EXPECT_EQ(logged[1], "info: Attempting fallback download and compilation");
  EXPECT_EQ(logged[2], "info: Offline diarizer models initialized");
  EXPECT_TRUE(std::regex_match(logged[3], std::regex("info: Fallback download \\+ compile completed in [0-9]+\\.[0-9]{2}s at " +
                                                      modelFolder().string())))
      << logged[3];
  EXPECT_EQ(manager.process(support::markerRecording({{2, 1, 9}}, 12)).segments.size(), 1u);
}

TEST_F(OfflineDiarizerFallbackTest, AFreshCopyThatFailsTooEndsTheFallbackWithItsError) {
  writeBrokenCache();
  // Replaces the served copy with different bad content, so the text left in the cache later tells
  // which copy it came from.
  hub.addFile(kRepo, kBrokenFile, "not a program either");
  OfflineDiarizerManager manager(meetingConfig());
  EXPECT_THROW(manager.prepareModels(modelFolder()), coreml::MLModelError);
  EXPECT_FALSE(manager.models());
  // One request and no more: a fresh copy that fails as well is not fetched again.
  EXPECT_EQ(fetches(kBrokenFile), 1u);
  EXPECT_EQ(support::readText(cache() / kBrokenFile), "not a program") << "the earlier copy is put back";
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
  EXPECT_TRUE(startsWith(logged[0], "error: Initial offline diarizer model load failed: "));
  EXPECT_EQ(logged[1], "info: Attempting fallback download and compilation");
  // The second failure is worded as the fallback's, because the observer had set the state to
  // running before the load threw.
  EXPECT_TRUE(startsWith(logged[2], "error: Fallback offline diarizer model load failed: model 'Segmentation': "));
}

TEST_F(OfflineDiarizerFallbackTest, ACacheThatCannotBeMovedAsideKeepsItAndEndsTheFallback) {
  writeBrokenCache();
  // An entry cannot be renamed or removed inside an immutable folder, so moving the cache aside
  // fails. Where the flag is not supported the situation cannot be produced, and the test is
  // skipped.
  if (!support::setImmutable(modelFolder(), true)) GTEST_SKIP() << "the file system cannot make a folder immutable";
  OfflineDiarizerManager manager(meetingConfig());
  EXPECT_THROW(manager.prepareModels(modelFolder()), coreml::MLModelError);
  support::setImmutable(modelFolder(), false);
  // The old copy must be out of the way before any download starts, so a failed move means no
  // request at all.
  EXPECT_EQ(fetches(kBrokenFile), 0u);
  const auto logged = lines();
  // There is no fourth line about a failed fallback load, because the abandoned state silences it.
  // The last line is a warning in the manager, which lines() shows as an error.
  ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
  EXPECT_TRUE(startsWith(logged[0], "error: Initial offline diarizer model load failed: "));
  EXPECT_EQ(logged[1], "info: Attempting fallback download and compilation");
  EXPECT_TRUE(startsWith(logged[2], "error: Failed to remove cached diarizer repo before fallback: "));
}

TEST_F(OfflineDiarizerFallbackTest, AFailureThatIsNotTheModelsIsNoFallback) {
  // Nothing cached and nothing the hub can give: a fresh fetch would fail the same way.
  hub.server.setFallback([](const support::HttpRequest&) { return support::HttpReply::withStatus(404, "{}"); });
  OfflineDiarizerManager manager(meetingConfig());
  EXPECT_ANY_THROW(manager.prepareModels(modelFolder()));
  const auto logged = lines();
  // The observer was never called, so the state stayed at none and the catch block logged the
  // initial failure alone.
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  EXPECT_TRUE(startsWith(logged[0], "error: Initial offline diarizer model load failed: "));
}

// The PLDA parameters are read by the loader itself, outside the executor:
// a damaged copy is fetched afresh once like a model that does not open.
TEST_F(OfflineDiarizerFallbackTest, DamagedPldaParametersAreFetchedAfreshOnce) {
  const std::string sound = support::readText(release() / "plda-parameters.json");
  // Cut off in the middle, so it fails as JSON. The next value is well-formed JSON without the psi
  // tensor, so it fails one step later with another message.
  const std::string unreadable = "{\"tensors\":{\"psi\":";
  const std::string misshapen = R"({"tensors":{}})";
  struct Row {
    const char* what;
    std::string cached;
    std::optional<std::string> served;  // instead of the sound file
    // When set, no fresh fetch is possible, so the damaged copy has to end in an error with no
    // requests made.
    bool offline;
    std::string firstError;  // after "Initial offline diarizer model load failed: "
    bool loads;
  };
  const std::string badFormat = "parse " + (cache() / "plda-parameters.json").string() +
                                ": The data couldn't be read because it isn't in the correct format.";
  const std::string badStructure = "Processing failed: Failed to decode PLDA psi parameters";
  // In the third row the cached and the served copies are damaged in different ways, so the first
  // error logged must describe the cached one.
  const Row rows[] = {
      {"unreadable", unreadable, std::nullopt, false, badFormat, true},
      {"misshapen", misshapen, std::nullopt, false, badStructure, true},
      {"damaged on the hub too", unreadable, misshapen, false, badFormat, false},
      {"offline", unreadable, std::nullopt, true, badFormat, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The sink and the request counter are shared by the rows, so each row remembers where it
    // started and compares the difference.
    const size_t linesBefore = lines().size();
    const size_t before = fetches("plda-parameters.json");
    // Set anew for each row, so the misshapen file served in one row does not remain for the next.
    hub.addFile(kRepo, "plda-parameters.json", row.served.value_or(sound));
    DiarizerModelBuilder::write(cache());
    support::writeText(cache() / "plda-parameters.json", row.cached);
    // Created before the mode is changed, and once per row, so the switch for one row does not
    // reach the next.
    const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
    ModelHub::setOfflineMode(row.offline);
    OfflineDiarizerManager manager(meetingConfig());
    if (row.loads) {
      manager.prepareModels(modelFolder());
      ASSERT_TRUE(manager.models());
      EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, DiarizerModelBuilder::kPsi));
      // The repair must replace the cached file as well, or the next start would meet the same
      // damage.
      EXPECT_EQ(support::readText(cache() / "plda-parameters.json"), sound);
    } else {
      EXPECT_ANY_THROW(manager.prepareModels(modelFolder()));
      EXPECT_FALSE(manager.models());
      EXPECT_EQ(support::readText(cache() / "plda-parameters.json"), row.cached) << "the earlier copy is kept";
    }
    // Exactly one request in each online row, whether or not the fetched copy turned out to be
    // usable.
    EXPECT_EQ(fetches("plda-parameters.json") - before, row.offline ? 0u : 1u);
    const auto all = lines();
    const std::vector<std::string> logged(all.begin() + long(linesBefore), all.end());
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "error: Initial offline diarizer model load failed: " + row.firstError);
    // Offline there is no fetch to announce, so the first error is the only line checked for that
    // row.
    if (!row.offline) {
      ASSERT_GE(logged.size(), 2u);
      EXPECT_EQ(logged[1], "info: Attempting fallback download and compilation");
    }
  }
}

}  // namespace
}  // namespace aurelo
