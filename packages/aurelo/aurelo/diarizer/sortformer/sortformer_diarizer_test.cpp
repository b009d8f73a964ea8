/*
 * Runs the streaming speaker diarizer end to end on models built in a temporary home and on
 * synthetic audio with known speaker turns. Most tests take an initialized diarizer from ready(),
 * feed it through stream(), process() or processComplete(), then compare its timeline and frame
 * count. The expected numbers share one arithmetic: a chunk finalizes 6 frames and leaves 7
 * tentative, a frame covers 1280 samples at 16 kHz, the first chunk needs 16880 samples and each
 * later one 7680 more. The enrollment tests put a named voice in front of, or in the middle of,
 * such runs.
 */
#include "aurelo/diarizer/sortformer/sortformer_diarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "audio/audio_file.h"
#include "aurelo/diarizer/diarizer_timeline_error.h"
#include "aurelo/diarizer/sortformer/sortformer_test_support.h"
#include "dispatch/cancellation_error.h"
#include "support/captured_output.h"
#include "support/sortformer_model_builder.h"
#include "support/speaker_marker_audio.h"
#include "support/temp_home.h"

namespace aurelo::sortformer {
namespace {

namespace fs = std::filesystem;
using support::SpeakerTurn;
using testing::expectSortformerError;
using testing::hypothesisOf;
using testing::referenceOf;

// Recordings made at this rate are handed over with std::nullopt as their rate, so it has to equal
// the diarizer's targetSampleRate().
constexpr int kRate = 16000;

// GoogleTest builds a new fixture object for each test, so the counter and the remembered folder
// below start afresh every time.
class SortformerDiarizerTest : public support::TempHomeTest {
 protected:
  // The counter gives each call a folder of its own, so a test can write a model with special
  // options beside the default one.
  fs::path modelFolder(const support::SortformerModelOptions& options = {}) {
    const fs::path folder = tempHome.root() / ("Sortformer" + std::to_string(count_++) + ".mlmodelc");
    support::SortformerModelBuilder::writeStreaming(folder, options);
    return folder;
  }
  // Writes the default model on the first call only; later calls in the same test load it again
  // from the same folder. Two diarizers from ready() therefore run the same model, which the
  // comparisons against a reference diarizer rely on.
  SortformerModels models() {
    if (!folder_) folder_ = modelFolder();
    return SortformerModels::load(SortformerConfig::defaultConfig(), *folder_, coreml::MLComputeUnits::cpuOnly);
  }
  std::unique_ptr<SortformerDiarizer> ready() {
    auto diarizer = std::make_unique<SortformerDiarizer>();
    diarizer->initialize(models());
    return diarizer;
  }

 private:
  int count_ = 0;
  // Empty until models() first runs; a test that never calls it writes no default model.
  std::optional<fs::path> folder_;
};

// Feeds `audio` in pieces of `piece` samples, then finalizes.
void stream(SortformerDiarizer& diarizer, const std::vector<float>& audio, size_t piece) {
  // `piece` must be above 0, or `at` would never advance. The last piece is cut to what is left:
  // 17 s in pieces of 3000 samples ends with one of 2000.
  for (size_t at = 0; at < audio.size(); at += piece)
    diarizer.process(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
  // Without this the last chunk's right-context frames would stay tentative and be absent from the
  // finalized result.
  diarizer.finalizeSession();
}

// Each turn is a voice, its start and its end in seconds. Voices 0 and 1 come back after others
// have spoken, so a voice has to be recognized again and not given a new slot.
const std::vector<SpeakerTurn> kThreeVoices{
    {0, 0.43, 3.21}, {1, 3.57, 6.86}, {2, 7.18, 10.02}, {0, 10.37, 12.74}, {1, 13.11, 15.63}};
// Uses voices 2 and 3 only. Slots are handed out as voices appear, so slot numbers differ from
// voice numbers here and the score has to map one to the other.
const std::vector<SpeakerTurn> kTwoVoices{{2, 0.52, 4.3}, {3, 4.71, 8.9}, {2, 9.3, 11.2}};

// Runs one diarizer over all rows, so it also shows that reset() leaves nothing behind from the
// recording before.
TEST_F(SortformerDiarizerTest, DiarizesMarkedSpeakersWhateverThePieces) {
  struct Row {
    const char* name;
    std::vector<SpeakerTurn> turns;
    double seconds;
    std::optional<double> snrDb;
    size_t piece;  // 0: the whole recording at once
    double maxDer;
  };
  const Row rows[] = {
      {"three voices, quarter-second pieces", kThreeVoices, 17.0, std::nullopt, 4000, 0.01},
      {"three voices, odd pieces", kThreeVoices, 17.0, std::nullopt, 1234, 0.01},
      {"three voices, whole recording", kThreeVoices, 17.0, std::nullopt, 0, 0.01},
      {"two voices in noise, half-second pieces", kTwoVoices, 12.5, 10.0, 8000, 0.10},
      {"three voices in noise, whole recording", kThreeVoices, 17.0, 10.0, 0, 0.10},
  };
  const auto diarizer = ready();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto audio = support::markerRecording(row.turns, row.seconds, kRate);
    if (row.snrDb) support::addWhiteNoise(audio, *row.snrDb, 11);
    // Needed before stream(), which continues whatever session is open; the previous row's
    // speakers and frames would otherwise count in this one.
    diarizer->reset();
    if (row.piece == 0) {
      diarizer->processComplete(audio, std::nullopt, false, true, {});
    } else {
      stream(*diarizer, audio, row.piece);
    }
    // The usual forgiveness collar of 0.25 s around reference boundaries.
    const DERResult score = DiarizationDER::compute(referenceOf(row.turns), hypothesisOf(*diarizer->timeline()), 0.01, 0.25);
    EXPECT_LE(score.der, row.maxDer);
    EXPECT_EQ(diarizer->timeline()->speakers().size(), score.mapping.size());  // no stray speaker
    // Guards against a low error that comes from scoring almost nothing. The two-voice row holds
    // 3.78 + 4.19 + 1.9 = 9.87 s of speech, and taking 0.25 s off inside each of its six
    // boundaries still leaves 8.37 s.
    EXPECT_GT(score.totalRefSpeech, 8.0);
  }
}

// Pieces of 3000 samples never line up with the 7680-sample step between chunks, so equality here
// means that chunking depends on the queued audio and not on the size of the calls.
TEST_F(SortformerDiarizerTest, StreamingAndWholeRecordingAgree) {
  const auto diarizer = ready();
  const auto audio = support::markerRecording(kThreeVoices, 17.0, kRate);
  stream(*diarizer, audio, 3000);
  const auto streamed = hypothesisOf(*diarizer->timeline());
  const int64_t streamedFrames = diarizer->numFramesProcessed();
  // There is no reset() before this call: processComplete() has to start a session of its own, or
  // the streamed frames would be counted twice. The 272000 samples give 1 + (272000 - 16880) /
  // 7680 = 34 chunks, so 34 * 6 = 204 frames plus the 7 tentative ones made final, 211 in all.
  diarizer->processComplete(audio, std::nullopt, false, true, {});
  EXPECT_EQ(hypothesisOf(*diarizer->timeline()), streamed);
  EXPECT_EQ(diarizer->numFramesProcessed(), streamedFrames);
  // Whole chunks only: the last second, short of a core and its right context, is not diarized.
  EXPECT_EQ(streamedFrames, 211);
}

TEST_F(SortformerDiarizerTest, WithoutModelsOnlyIntakeWorks) {
  SortformerDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  const std::vector<float> audio(20000, 0.1f);
  // Queuing needs no model, so this must not throw; the error comes only when process() is asked
  // to run on the queue.
  diarizer.addAudio(audio, std::nullopt);
  expectSortformerError([&] { diarizer.process(); }, SortformerError::Case::notInitialized,
                        "Sortformer diarizer not initialized. Call initialize() first.");
  // The remaining entry points have to refuse as well, each with a SortformerError and not with a
  // crash on the absent model.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { diarizer.finalizeSession(); },
           [&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); },
           [&] { diarizer.enrollSpeaker(audio, std::nullopt, "A", false); }}) {
    EXPECT_THROW(call(), SortformerError);
  }
  // These come from the configuration and so are known before any model is loaded. The frame rate
  // follows from the frame size: 16000 / 1280 = 12.5 per second.
  EXPECT_EQ(diarizer.targetSampleRate(), 16000);
  EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-6);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
}

TEST_F(SortformerDiarizerTest, FirstChunkNeedsACoreAndItsRightContext) {
  struct Row {
    const char* name;
    size_t samples;
    std::optional<double> rate;
    int64_t frames;  // finalized after process()
  };
  // The third row has three samples to spare at 48 kHz, one sample's worth at 16 kHz. The fourth
  // sends 50640 samples without a rate, so they are not resampled: 1 + (50640 - 16880) / 7680
  // gives 5 chunks of 6 frames.
  const Row rows[] = {
      {"one sample short", 16879, std::nullopt, 0},
      {"exactly enough", 16880, std::nullopt, 6},
      {"the same at 48 kHz", 3 * 16880 + 3, 48000.0, 6},
      {"48 kHz samples taken as 16 kHz", 3 * 16880, std::nullopt, 5 * 6},
  };
  const auto diarizer = ready();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    diarizer->reset();
    const std::vector<float> audio(row.samples, 0.0f);
    const auto update = diarizer->process(audio, row.rate);
    // An update is returned only when at least one chunk ran; too little audio is queued and
    // yields an empty optional, not an error.
    EXPECT_EQ(update.has_value(), row.frames > 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), row.frames);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), row.frames);
    // Stays 7 even after five chunks, because each chunk's tentative frames replace those of the
    // chunk before.
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), row.frames > 0 ? 7 : 0);
  }
}

TEST_F(SortformerDiarizerTest, FinalizingTwiceDoesNothingTheSecondTime) {
  const auto diarizer = ready();
  const auto audio = support::markerRecording({{1, 0.2, 1.4}}, 2.0, kRate);
  // 32000 samples hold two chunks, so 12 frames are final here and 19 after finalizeSession().
  diarizer->process(audio, std::nullopt);
  const int64_t before = diarizer->numFramesProcessed();
  const auto last = diarizer->finalizeSession();
  ASSERT_TRUE(last);
  // The tentative frames of the last chunk become final, and are counted.
  EXPECT_EQ(diarizer->numFramesProcessed(), before + 7);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), before + 7);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
  // An empty result, not an exception, is the answer when nothing is left to finalize.
  EXPECT_FALSE(diarizer->finalizeSession());
  diarizer->reset();
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
}

// Audio holding samples that are not numbers is refused before it is
// queued, by every form that takes audio; the stream then gives what it
// would have given without it.
TEST_F(SortformerDiarizerTest, AudioThatIsNotNumbersIsRefusedAndTheStreamGoesOn) {
  const auto audio = support::markerRecording({{1, 0.2, 2.4}, {2, 2.8, 5.0}}, 6.0, kRate);
  const auto reference = ready();
  stream(*reference, audio, 16000);
  // Keeps the comparison at the end from passing on two empty results.
  ASSERT_GT(reference->timeline()->numFinalizedFrames(), 0);
  std::vector<float> oneNaN(4000, 0.1f);
  // A single bad sample among 4000 good ones has to be enough for a refusal, so a check of the
  // first sample alone would not do.
  oneNaN[10] = NAN;
  const std::vector<float> second(16000, NAN);
  const auto diarizer = ready();
  // 16000 samples are 880 short of a first chunk, so this audio is still waiting in the queue when
  // the bad audio arrives. A refused call that touched the queue would show in the final
  // predictions.
  diarizer->process(std::span(audio).first(16000), std::nullopt);
  const std::string refusal = "Preprocessor failed: audio holds samples that are not finite numbers or are out of range";
  for (const std::vector<float>* bad : std::initializer_list<const std::vector<float>*>{&oneNaN, &second}) {
    expectSortformerError([&] { diarizer->addAudio(*bad, std::nullopt); }, SortformerError::Case::preprocessorFailed,
                          refusal);
    // The given rate asks for resampling, which must not let the bad samples slip by the check.
    expectSortformerError([&] { diarizer->process(*bad, 48000.0); }, SortformerError::Case::preprocessorFailed,
                          refusal);
  }
  expectSortformerError([&] { diarizer->enrollSpeaker(second, std::nullopt, "Ann", false); },
                        SortformerError::Case::preprocessorFailed, refusal);
  // Goes on in the same 16000-sample pieces as the reference run, so the refused calls are the
  // only difference between the two.
  for (size_t at = 16000; at < audio.size(); at += 16000)
    diarizer->process(std::span(audio).subspan(at, std::min<size_t>(16000, audio.size() - at)), std::nullopt);
  diarizer->finalizeSession();
  // Compares the raw predictions for exact equality, which is stricter than comparing speaker
  // segments.
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), reference->timeline()->finalizedPredictions());
  const fs::path wav = tempHome.root() / "nan.wav";
  // The float format is needed to carry NaN into the file; integer samples cannot represent it.
  audio::writeAudioFile(wav, oneNaN, 1, kRate, audio::AudioFileType::wavFloat);
  expectSortformerError([&] { diarizer->processComplete(wav, std::nullopt, true, {}); },
                        SortformerError::Case::preprocessorFailed, refusal);
}

// A diarizer on a timeline of five slots: every batch of four-speaker
// predictions it hands over is refused.
struct OnAFiveSlotTimeline : SortformerDiarizer {
  // Hands over a finished timeline because a diarizer given only a timeline configuration sets the
  // capacity to four itself, and no mismatch would arise.
  OnAFiveSlotTimeline()
      : SortformerDiarizer(SortformerConfig::defaultConfig(),
                           std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(5, 0.08f))) {}
};

// The frame count goes up only once the timeline has taken the frames, so
// after a timeline error the two still agree.
TEST_F(SortformerDiarizerTest, ATimelineErrorLeavesTheFrameCountWithTheTimeline) {
  OnAFiveSlotTimeline diarizer;
  diarizer.initialize(models());
  const std::vector<float> chunk(16880, 0.0f);  // one core and its right context: 6 + 7 frames
  EXPECT_THROW(diarizer.process(chunk, std::nullopt), DiarizerTimelineError);
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 0);

  // Queues a further chunk without running it, so that finalizeSession() is the call that meets
  // the timeline's refusal.
  diarizer.addAudio(chunk, std::nullopt);
  EXPECT_THROW(diarizer.finalizeSession(), DiarizerTimelineError);
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 0);
}

// Asks for two slots and still gets four: the model predicts four speakers per frame, and a
// timeline of another size refuses such batches.
TEST_F(SortformerDiarizerTest, TimelineAlwaysHasTheModelsFourSlots) {
  SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
}

TEST_F(SortformerDiarizerTest, ModelOfOtherSizesIsInstalledWithAnError) {
  auto metadata = support::SortformerModelBuilder::sizeMetadata({});
  // Differs from the diarizer's fifoLen of 40 and leaves the other sizes equal, so the message has
  // one mismatch to show.
  metadata["fifo_len"] = "188";
  const fs::path folder = modelFolder({.metadata = metadata});
  // Captures file descriptor 2, standard error, and has to exist before initialize() writes to it.
  support::CapturedFd stderrCapture(2);
  SortformerDiarizer diarizer;
  diarizer.initialize(folder, coreml::MLComputeUnits::cpuOnly);
  // A size mismatch is reported but does not stop the installation; the diarizer is usable
  // afterwards.
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_NE(stderrCapture.text().find("diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs "
                                      "model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=188, spkcacheLen=188)"),
            std::string::npos);
}

TEST_F(SortformerDiarizerTest, StopTokenCancelsBeforeTheNextChunk) {
  const auto diarizer = ready();
  std::stop_source stop;
  diarizer->setStopToken(stop.get_token());
  stop.request_stop();
  // 20000 samples are enough for one chunk, so without the stop request this call would finalize 6
  // frames.
  EXPECT_THROW(diarizer->process(std::vector<float>(20000, 0.0f), std::nullopt), dispatch::CancellationError);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_F(SortformerDiarizerTest, ProgressGrowsByOneCorePerChunk) {
  const auto diarizer = ready();
  std::vector<int64_t> processed;
  int64_t lastChunk = 0;
  diarizer->processComplete(std::vector<float>(160000, 0.0f), std::nullopt, std::nullopt, true,
                            [&](int64_t samples, int64_t total, int64_t chunks) {
                              processed.push_back(samples);
                              EXPECT_EQ(total, 160000);
                              // The pre-increment expects chunk numbers 1, 2, 3 and so on, with no
                              // gap or repeat.
                              EXPECT_EQ(chunks, ++lastChunk);
                            });
  ASSERT_GT(processed.size(), 10u);
  // A chunk advances by its core of 6 * 1280 = 7680 samples, and the right context does not count
  // as progress. The reports run 7680, 15360 and so on; the cap at the total would matter from the
  // 21st, since 20 * 7680 = 153600.
  for (size_t k = 0; k < processed.size(); ++k) EXPECT_EQ(processed[k], std::min<int64_t>(160000, 7680 * int64_t(k + 1)));
}

// Enrollment ------------------------------------------------------------

TEST_F(SortformerDiarizerTest, EnrolledVoiceKeepsItsNamedSlotInLaterAudio) {
  const auto diarizer = ready();
  const auto sample = support::markerRecording({{1, 0.0, 3.0}}, 3.0, kRate);
  const auto alice = diarizer->enrollSpeaker(sample, std::nullopt, "Alice", false);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->name, "Alice");
  // Voice 1 lands in slot 0 because it is the first voice this diarizer hears.
  EXPECT_EQ(alice->index, 0);
  // Enrollment leaves the speaker's name but no segments or frames, so the times of later audio
  // still count from zero.
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_GT(diarizer->state().fifoLength, 0);  // the voice stays in the model's memory

  // Voice 0 speaks first, yet the enrolled voice keeps slot 0.
  const std::vector<SpeakerTurn> turns{{0, 0.3, 2.5}, {1, 2.9, 5.6}};
  stream(*diarizer, support::markerRecording(turns, 7.0, kRate), 4000);
  const auto speakers = diarizer->timeline()->speakers();
  ASSERT_TRUE(speakers.count(0) && speakers.count(1));
  EXPECT_EQ(speakers.at(0)->name, "Alice");
  // Must hold before the element access below, which is undefined on an empty vector.
  ASSERT_EQ(speakers.at(0)->finalizedSegments().size(), 1u);
  // Measured from the start of the new recording; had the 3 s sample moved the clock, this would
  // be near 5.9.
  EXPECT_NEAR(speakers.at(0)->finalizedSegments()[0].startTime(), 2.9f, 0.1f);
  EXPECT_NEAR(speakers.at(1)->finalizedSegments()[0].startTime(), 0.3f, 0.1f);
}

TEST_F(SortformerDiarizerTest, WholeRecordingAfterEnrollmentKeepsTheNameAndTheVoice) {
  const auto diarizer = ready();
  diarizer->enrollSpeaker(support::markerRecording({{1, 0.0, 3.0}}, 3.0, kRate), std::nullopt, "Alice", false);
  const std::vector<SpeakerTurn> turns{{0, 0.3, 2.5}, {1, 2.9, 5.6}};
  // Leaving the third argument empty lets the diarizer decide whether to keep enrolled speakers.
  // Straight after an enrollment it keeps them; the second half shows the other outcome.
  const auto timeline = diarizer->processComplete(support::markerRecording(turns, 7.0, kRate), std::nullopt, std::nullopt,
                                                  true, {});
  EXPECT_EQ(timeline->speakers().at(0)->name, "Alice");
  EXPECT_NEAR(timeline->speakers().at(0)->finalizedSegments().at(0).startTime(), 2.9f, 0.1f);

  // After live streaming, nothing is kept unless asked.
  diarizer->process(std::vector<float>(20000, 0.0f), std::nullopt);
  // The same call now follows live audio, so slot 0 is filled again without the name Alice.
  EXPECT_TRUE(diarizer->processComplete(support::markerRecording(turns, 7.0, kRate), std::nullopt, std::nullopt, true, {})
                  ->speakers()
                  .at(0)
                  ->name == std::nullopt);
}

TEST_F(SortformerDiarizerTest, EnrollmentIntoANamedSlotNeedsPermission) {
  const auto diarizer = ready();
  const auto voice = support::markerRecording({{1, 0.0, 3.0}}, 3.0, kRate);
  ASSERT_TRUE(diarizer->enrollSpeaker(voice, std::nullopt, "Alice", false));
  {
    // The block limits the capture to the one call that is expected to warn.
    support::CapturedFd stderrCapture(2);
    EXPECT_FALSE(diarizer->enrollSpeaker(voice, std::nullopt, "Bob", false));
    EXPECT_NE(stderrCapture.text().find("Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Alice' "
                                        "at index 0 and overwritingAssignedSpeakerName=false"),
              std::string::npos);
  }
  EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name, "Alice");
  // The same voice matches slot 0 again, and the last argument now allows its name to be replaced.
  const auto bob = diarizer->enrollSpeaker(voice, std::nullopt, "Bob", true);
  ASSERT_TRUE(bob);
  EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name, "Bob");
}

TEST_F(SortformerDiarizerTest, EnrollmentThatFindsNoVoiceNamesNothing) {
  struct Row {
    const char* name;
    std::vector<float> audio;
    std::string warning;
  };
  // Empty audio and silence share a warning, while half a second of real voice, 8000 samples, is
  // under the 16880 a chunk needs. The 1.04 s in the message are 6 + 7 frames of 0.08 s.
  const Row rows[] = {
      {"empty", {}, "Failed to enroll speaker named 'Eve' because no speech detected"},
      {"silence", std::vector<float>(3 * kRate, 0.0f), "Failed to enroll speaker named 'Eve' because no speech detected"},
      {"too short", support::markerRecording({{2, 0.0, 0.5}}, 0.5, kRate),
       "Failed to enroll speaker named 'Eve': not enough audio was provided. Please provide at least 1.04 seconds of speech."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new diarizer for each row keeps one failed attempt from influencing the next.
    const auto diarizer = ready();
    support::CapturedFd stderrCapture(2);
    EXPECT_FALSE(diarizer->enrollSpeaker(row.audio, std::nullopt, "Eve", false));
    EXPECT_NE(stderrCapture.text().find(row.warning), std::string::npos);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  }
}

TEST_F(SortformerDiarizerTest, TooShortEnrollmentLeavesNoAudioQueued) {
  const auto diarizer = ready();
  EXPECT_FALSE(diarizer->enrollSpeaker(support::markerRecording({{2, 0.0, 0.5}}, 0.5, kRate), std::nullopt, "Eve", false));
  stream(*diarizer, support::markerRecording({{0, 0.3, 1.5}}, 3.0, kRate), 4000);
  const auto speakers = diarizer->timeline()->speakers();
  ASSERT_EQ(speakers.size(), 1u);  // voice 2's half second never reached the model
  // Leftover enrollment audio would also push this start from 0.3 to about 0.8 s, well outside the
  // tolerance.
  EXPECT_NEAR(speakers.begin()->second->finalizedSegments().at(0).startTime(), 0.3f, 0.1f);
}

TEST_F(SortformerDiarizerTest, FailedEnrollmentPutsEverythingBack) {
  const auto live = support::markerRecording({{0, 0.3, 2.0}, {3, 2.4, 4.0}}, 5.0, kRate);
  // 48123 samples give 5 chunks, which need 47600, and end off a chunk boundary. Audio is
  // therefore still queued when the enrollment begins, and it has to be there again after the
  // failure.
  const auto first = std::span<const float>(live).first(3 * kRate + 123);
  const auto rest = std::span<const float>(live).subspan(first.size());

  // Receives the same two pieces without an enrollment between them, and so gives the result the
  // interrupted diarizer must reach.
  const auto reference = ready();
  reference->process(first, std::nullopt);
  reference->process(rest, std::nullopt);
  reference->finalizeSession();

  const auto diarizer = ready();
  diarizer->process(first, std::nullopt);
  const auto before = hypothesisOf(*diarizer->timeline());
  // Tentative frames are compared separately because a later chunk would replace them, hiding a
  // loss from the final comparison.
  const auto tentative = diarizer->timeline()->tentativePredictions();
  const int64_t frames = diarizer->numFramesProcessed();
  std::stop_source stop;
  diarizer->setStopToken(stop.get_token());
  stop.request_stop();
  // The 3 s sample is long enough to run chunks, so the stop request is what ends this enrollment,
  // by an exception and not by an empty result.
  EXPECT_THROW(diarizer->enrollSpeaker(support::markerRecording({{1, 0.0, 3.0}}, 3.0, kRate), std::nullopt, "Ann", false),
               dispatch::CancellationError);
  EXPECT_EQ(hypothesisOf(*diarizer->timeline()), before);
  EXPECT_EQ(diarizer->timeline()->tentativePredictions(), tentative);
  EXPECT_EQ(diarizer->numFramesProcessed(), frames);

  // The stream goes on as if the enrollment had never been tried.
  diarizer->setStopToken({});
  // The empty token set just before never reports a stop; with the old one still in place this
  // call would be cancelled too.
  diarizer->process(rest, std::nullopt);
  diarizer->finalizeSession();
  EXPECT_EQ(hypothesisOf(*diarizer->timeline()), hypothesisOf(*reference->timeline()));
}

}  // namespace
}  // namespace aurelo::sortformer
