/*
 * Runs the online diarizer end to end on generated recordings in which each voice is a known
 * marker, with small models that the fixture writes to a temporary folder. Each test builds a
 * manager, feeds it turns with known times, and compares segments, speaker ids, progress or errors
 * with values worked out from the frame grid. Accuracy is scored by turning turns and results into
 * the same segment type for DiarizationDER. Managers are made afresh where a test needs an empty
 * speaker database, because it grows from call to call.
 */
#include "aurelo/diarizer/online/diarizer_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "aurelo/diarizer/diarization_der.h"
#include "aurelo/shared/diarizer_error.h"
#include "support/online_diarizer_model_builder.h"
#include "support/speaker_marker_audio.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::OnlineDiarizerModelBuilder;
using support::SpeakerTurn;

// Three voices over 30 s; one turn runs across the chunk boundary at 10 s.
const std::vector<SpeakerTurn> kTurns = {{0, 0.5, 4.0},   {1, 4.5, 8.0},   {2, 8.5, 12.5}, {0, 13.0, 16.0},
                                         {1, 16.5, 19.5}, {2, 20.5, 24.0}, {0, 24.5, 28.0}};

// A turn of `speaker` covering more than half of frames first ...
// first + count - 1 and less than half of their neighbours.
SpeakerTurn run(int first, int count, int speaker) {
  // At 16000 Hz a frame step is 270 samples and a frame about 991, so a frame's middle lies some
  // 495 samples after its start. Starting half a step (135) before the first middle puts the edge
  // between two frames: for frame 100 the turn starts at sample 27360, covering 631 samples of
  // frame 100 but only 361 of frame 99.
  const double start = (270.0 * first + 495 - 135) / 16000;
  return {speaker, start, start + 270.0 * count / 16000};
}

std::vector<DERSpeakerSegment> referenceOf(const std::vector<SpeakerTurn>& turns) {
  std::vector<DERSpeakerSegment> segments;
  // These labels never equal the database's ids; the score pairs the two sets through its mapping,
  // which is why tests look at the mapping's size and not at names.
  for (const auto& turn : turns) segments.push_back({"voice" + std::to_string(turn.speaker), turn.start, turn.end});
  return segments;
}

std::vector<DERSpeakerSegment> hypothesisOf(const DiarizationResult& result) {
  std::vector<DERSpeakerSegment> segments;
  for (const auto& s : result.segments) segments.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return segments;
}

// Only DiarizerError is caught; an exception of another type leaves this helper and fails the test
// by itself.
void expectDiarizerError(const std::function<void()>& call, DiarizerError::Case expected) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.errorCase(), expected) << error.description();
  }
}

class DiarizerManagerTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because tempHome is used on the next line.
    support::TempHomeTest::SetUp();
    folder = tempHome.root() / "speaker-diarization";
    OnlineDiarizerModelBuilder::write(folder);
  }

  DiarizerModels models() const {
    return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
  }

  // Each call loads the models again and starts with an empty speaker database, so rows of a table
  // test cannot learn from each other.
  std::unique_ptr<DiarizerManager> manager(const DiarizerConfig& config = DiarizerConfig::defaultConfig()) const {
    auto made = std::make_unique<DiarizerManager>(config);
    made->initialize(models());
    return made;
  }

  fs::path folder;
};

TEST_F(DiarizerManagerTest, ThreeMarkedVoicesDiarizeToTheirTurns) {
  const struct {
    const char* name;
    std::optional<double> snrDb;
    double maxDer;
  } rows[] = {{"clean", std::nullopt, 0.01}, {"white noise at 10 dB", 10.0, 0.10}};
  // The turn from 8.5 to 12.5 s is split at 10 s into parts of 1.5 and 2.5 s, both above the 1 s
  // minimum. A count of exactly three speakers shows that the second part was matched to the voice
  // already learned.
  for (const auto& row : rows) {
    auto audio = support::markerRecording(kTurns, 30.0, 16000);
    if (row.snrDb) support::addWhiteNoise(audio, *row.snrDb, 11);
    auto diarizer = manager();
    const auto result = diarizer->performCompleteDiarization(audio);
    // The usual forgiveness collar of 0.25 s around reference boundaries.
    const DERResult score = DiarizationDER::compute(referenceOf(kTurns), hypothesisOf(result), 0.01, 0.25);
    EXPECT_LE(score.der, row.maxDer) << row.name << ": miss " << score.miss << " s, false alarm " << score.falseAlarm
                                     << " s, confusion " << score.confusion << " s";
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 3u) << row.name;
    EXPECT_EQ(score.mapping.size(), 3u) << row.name;
    EXPECT_FALSE(result.speakerDatabase) << row.name;
    EXPECT_FALSE(result.timings) << row.name;
    EXPECT_FALSE(result.chunkEmbeddings) << row.name;
  }
}

TEST_F(DiarizerManagerTest, SegmentsLieOnTheFrameGridOfTheirChunk) {
  // Voice 1 sounds in frames 100 to 159 of the chunk.
  const auto audio = support::markerRecording({run(100, 60, 1), {0, 4.0, 9.99}}, 10.0, 16000);
  DiarizerConfig config;
  config.minSpeechDuration = 0.5f;
  auto diarizer = manager(config);
  // The offset of 30 s must be added to each segment time: frame 100 starts at 31.6875 s and the
  // run ends at 32.7 s.
  const auto result = diarizer->performCompleteDiarization(audio, 16000, 30.0);
  ASSERT_EQ(result.segments.size(), 2u);
  const auto& first = result.segments[0];
  EXPECT_FLOAT_EQ(first.startTimeSeconds, float(30.0 + 100 * 0.016875));
  EXPECT_FLOAT_EQ(first.endTimeSeconds, float(30.0 + 160 * 0.016875));
  // Active frames over the run's length, times |embedding| / 10.
  EXPECT_NEAR(first.qualityScore, 0.5f, 1e-3f);
  EXPECT_EQ(first.embedding.size(), 256u);
  // Still sounding in the last frame: the segment ends with the frames.
  EXPECT_FLOAT_EQ(result.segments[1].endTimeSeconds, float(30.0 + 589 * 0.016875));
  EXPECT_NE(result.segments[0].speakerId, result.segments[1].speakerId);
  EXPECT_NE(result.segments[0].id(), result.segments[1].id());

  // The same run is too short once a second of speech is needed.
  config.minSpeechDuration = 1.02f;
  const auto strict = manager(config)->performCompleteDiarization(audio);
  ASSERT_EQ(strict.segments.size(), 1u);
  // A frame sounds the voice once its tone fills half the frame.
  EXPECT_NEAR(strict.segments[0].startTimeSeconds, 4.0 - 0.031, 0.02);
}

TEST_F(DiarizerManagerTest, ChunksFollowTheRoundedDurationAndOverlap) {
  // Progress holds one value per chunk and a closing 1.0. For 25 s in 10 s chunks that is 10/25,
  // 20/25, 1.0 and 1.0; 9.5 s rounds up to the same chunks, while 9.4 s rounds down to 9.
  const struct {
    float duration;
    float overlap;
    double seconds;
    std::vector<double> progress;
  } rows[] = {
      {10.0f, 0.0f, 25, {0.4, 0.8, 1.0, 1.0}},
      {9.5f, 0.0f, 25, {0.4, 0.8, 1.0, 1.0}},
      {9.4f, 0.0f, 26, {9.0 / 26, 18.0 / 26, 1.0, 1.0}},
      {10.0f, 2.0f, 26, {8.0 / 26, 16.0 / 26, 24.0 / 26, 1.0, 1.0}},
  };
  for (const auto& row : rows) {
    const auto audio = support::markerRecording({{0, 1.0, row.seconds - 0.1}}, row.seconds, 16000);
    DiarizerConfig config;
    config.chunkDuration = row.duration;
    config.chunkOverlap = row.overlap;
    std::vector<double> progress;
    const auto result =
        manager(config)->performCompleteDiarization(audio, 16000, 0, [&](double done) { progress.push_back(done); });
    ASSERT_EQ(progress.size(), row.progress.size()) << row.duration << "/" << row.overlap;
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], row.progress[i]);
    // One segment per chunk, from the chunk's start (the voice's in the
    // first), all of one speaker.
    ASSERT_EQ(result.segments.size(), row.progress.size() - 1) << row.duration << "/" << row.overlap;
    const double step = std::round(row.duration) - std::round(row.overlap);
    // Starts at 1 because the first segment begins with the voice at about 1 s, not at a chunk
    // edge. With 10 s chunks and 2 s overlap the others begin at 8, 16 and 24 s.
    for (size_t i = 1; i < result.segments.size(); ++i) {
      EXPECT_FLOAT_EQ(result.segments[i].startTimeSeconds, float(step * double(i)));
      EXPECT_EQ(result.segments[i].speakerId, result.segments[0].speakerId);
    }
  }
}

TEST_F(DiarizerManagerTest, ASpeakerNeedsMoreThanTheActivityGateAndEnoughSpeech) {
  // Ten frames last 0.169 s, above the 0.1 s minimum, so in the first row only the activity gate
  // rejects them. Eleven frames pass the gate, but their 0.186 s is too short once 1 s is asked
  // for, and then neither a speaker nor a segment appears.
  const struct {
    int frames;
    float minSpeech;
    size_t speakers;
  } rows[] = {{10, 0.1f, 0}, {11, 0.1f, 1}, {11, 1.0f, 0}};
  for (const auto& row : rows) {
    DiarizerConfig config;
    config.minSpeechDuration = row.minSpeech;
    auto diarizer = manager(config);
    const auto result =
        diarizer->performCompleteDiarization(support::markerRecording({run(200, row.frames, 2)}, 10.0, 16000));
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), row.speakers) << row.frames << " frames";
    ASSERT_EQ(result.segments.size(), row.speakers) << row.frames << " frames";
    if (row.speakers) {
      EXPECT_FLOAT_EQ(result.segments[0].startTimeSeconds, float(200 * 0.016875));
      EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds, float(211 * 0.016875));
    }
  }
}

TEST_F(DiarizerManagerTest, KnownSpeakersKeepTheirIdsAndNames) {
  auto diarizer = manager();
  // The seeded embedding is the marker of voice 1, so the second turn must take this id while
  // voice 0 is given a new one.
  Speaker alice(std::string("alice"), std::string("Alice"), OnlineDiarizerModelBuilder::markerEmbedding(1), 5.0f);
  diarizer->initializeKnownSpeakers({alice});
  const auto audio = support::markerRecording({{0, 0.5, 3.5}, {1, 4.0, 9.0}}, 10.0, 16000);
  const auto result = diarizer->performCompleteDiarization(audio);
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_NE(result.segments[0].speakerId, "alice");
  EXPECT_EQ(result.segments[1].speakerId, "alice");
  EXPECT_EQ(diarizer->speakerManager().getSpeaker("alice")->name, "Alice");

  // Seeding again does not replace what the database learned.
  Speaker impostor(std::string("alice"), std::string("Mallory"), OnlineDiarizerModelBuilder::markerEmbedding(2), 1.0f);
  diarizer->initializeKnownSpeakers({impostor});
  EXPECT_EQ(diarizer->speakerManager().getSpeaker("alice")->name, "Alice");
}

TEST_F(DiarizerManagerTest, DebugModeAddsTheDatabaseAndTimings) {
  DiarizerConfig config;
  config.debugMode = true;
  auto diarizer = manager(config);
  // Both voices speak in the first chunk; the second is only 2 s long and silent, and must add no
  // speaker.
  const auto result =
      diarizer->performCompleteDiarization(support::markerRecording({{0, 0.5, 4.0}, {2, 5.0, 9.0}}, 12.0, 16000));
  ASSERT_TRUE(result.speakerDatabase && result.timings);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  for (const auto& [id, embedding] : *result.speakerDatabase) {
    EXPECT_TRUE(diarizer->speakerManager().hasSpeaker(id));
    EXPECT_EQ(embedding.size(), 256u);
  }
  EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
  EXPECT_GT(result.timings->segmentationSeconds, 0);
  EXPECT_GT(result.timings->embeddingExtractionSeconds, 0);
  // The total is the sum of the three model and matching stages; compilation and post-processing
  // times are not part of it.
  EXPECT_DOUBLE_EQ(result.timings->totalInferenceSeconds, result.timings->segmentationSeconds +
                                                              result.timings->embeddingExtractionSeconds +
                                                              result.timings->speakerClusteringSeconds);
}

TEST_F(DiarizerManagerTest, RefusesWhatItCannotRun) {
  DiarizerManager fresh;
  EXPECT_FALSE(fresh.isAvailable());
  expectDiarizerError([&] { fresh.performCompleteDiarization(std::vector<float>(16000)); },
                      DiarizerError::Case::notInitialized);
  expectDiarizerError([&] { fresh.extractSpeakerEmbedding(std::vector<float>(16000)); },
                      DiarizerError::Case::notInitialized);
  fresh.initialize(models());
  EXPECT_TRUE(fresh.isAvailable());
  // The extractor survives cleanup(), so the refusal below rests on the missing models alone.
  fresh.cleanup();
  EXPECT_FALSE(fresh.isAvailable());
  expectDiarizerError([&] { fresh.performCompleteDiarization(std::vector<float>(16000)); },
                      DiarizerError::Case::notInitialized);

  // Models without an extractor: a caller removed it, and can put one back.
  auto withoutExtractor = manager();
  withoutExtractor->setEmbeddingExtractor(nullptr);
  EXPECT_TRUE(withoutExtractor->isAvailable());
  EXPECT_EQ(withoutExtractor->embeddingExtractor(), nullptr);
  // Real audio is needed here: a missing extractor is noticed only while a chunk is processed, and
  // an empty recording has no chunk.
  const auto speech = support::markerRecording({{1, 0.5, 4.0}}, 5.0, 16000);
  expectDiarizerError([&] { withoutExtractor->performCompleteDiarization(speech); },
                      DiarizerError::Case::notInitialized);
  expectDiarizerError([&] { withoutExtractor->extractSpeakerEmbedding(speech); },
                      DiarizerError::Case::notInitialized);
  withoutExtractor->setEmbeddingExtractor(std::make_unique<EmbeddingExtractor>(models().embeddingModel));
  EXPECT_FALSE(withoutExtractor->performCompleteDiarization(speech).segments.empty());

  // An overlap that rounds to the chunk length would never move on; sizes
  // that do not fit are refused too.
  const struct {
    float duration;
    float overlap;
  } bad[] = {{10.0f, 10.0f}, {10.0f, 9.6f}, {10.0f, 12.0f}, {0.4f, 0.0f}, {1e30f, 0.0f}, {NAN, 0.0f}};
  // After rounding, the rows give steps of 0, 0 and -2 s, a chunk of 0 samples, a size beyond
  // int64_t, and a duration that is not finite. Construction accepts each of them; the error comes
  // from the diarization call.
  for (const auto& row : bad) {
    DiarizerConfig config;
    config.chunkDuration = row.duration;
    config.chunkOverlap = row.overlap;
    auto diarizer = manager(config);
    expectDiarizerError([&] { diarizer->performCompleteDiarization(std::vector<float>(16000)); },
                        DiarizerError::Case::processingFailed);
  }

  // No audio: no chunk, one progress report.
  std::vector<double> progress;
  // The loop body never runs, so the fraction is not divided by a length of zero and only the
  // closing 1.0 is reported.
  EXPECT_TRUE(manager()->performCompleteDiarization({}, 16000, 0, [&](double d) { progress.push_back(d); }).segments.empty());
  EXPECT_EQ(progress, std::vector<double>{1.0});
}

TEST_F(DiarizerManagerTest, AudioThatIsNotNumbersIsRefusedBeforeTheModelsRun) {
  auto diarizer = manager();
  auto audio = support::markerRecording(kTurns, 30.0, 16000);
  // Copied before the bad sample is written, so the same diarizer can be run on the intact
  // recording afterwards.
  const auto clean = audio;
  audio[12345] = NAN;
  // Two lambdas have two different types, so both are wrapped in std::function to let the braced
  // list have one element type.
  for (auto call : {std::function<void()>([&] { diarizer->performCompleteDiarization(audio); }),
                    std::function<void()>([&] { diarizer->extractSpeakerEmbedding(audio); })}) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
      EXPECT_NE(error.description().find("audio holds samples that are not finite numbers or are out of range"), std::string::npos)
          << error.description();
    }
  }
  EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0u) << "nothing was learned from it";
  // A refused recording must leave the diarizer usable, with the same accuracy limit as in the
  // clean case.
  const auto result = diarizer->performCompleteDiarization(clean);
  const DERResult score = DiarizationDER::compute(referenceOf(kTurns), hypothesisOf(result), 0.01, 0.25);
  EXPECT_LE(score.der, 0.01);
}

TEST_F(DiarizerManagerTest, AWholeClipGivesItsVoicesEmbedding) {
  auto diarizer = manager();
  // The clip holds one voice from start to end, so the all-ones mask covers nothing but that voice
  // and the result must match its marker value by value.
  const auto embedding = diarizer->extractSpeakerEmbedding(support::markerRecording({{2, 0.0, 3.0}}, 3.0, 16000));
  const auto expected = OnlineDiarizerModelBuilder::markerEmbedding(2);
  ASSERT_EQ(embedding.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(embedding[i], expected[i], 1e-3f);
  EXPECT_TRUE(diarizer->validateEmbedding(embedding));
  EXPECT_FALSE(diarizer->validateAudio({}).isValid);
}

}  // namespace
}  // namespace aurelo
