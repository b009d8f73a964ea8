/*
 * Runs the diarizer end to end on synthetic recordings with known turns, using a model folder that
 * the fixture writes for the test. Recordings go in whole, from a file or in pieces, and the
 * resulting timeline is turned into segments that are scored against the turns or compared with
 * another run. The tests also pin the frame counts around the first chunk, the refusal of bad
 * samples and rates, the behaviour without a model, and what enrollment keeps or undoes. Many
 * checks ask for exact equality between two runs, because cutting or interrupting a stream must
 * not change its result.
 */
#include "aurelo/diarizer/lseend/lseend_diarizer.h"

#include "aurelo/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/audio_file.h"
#include "aurelo/diarizer/diarization_der.h"
#include "aurelo/diarizer/lseend/lseend_error.h"
#include "aurelo/diarizer/sortformer/sortformer_test_support.h"
#include "support/lseend_model_builder.h"
#include "support/speaker_marker_audio.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using sortformer::testing::hypothesisOf;
using sortformer::testing::referenceOf;
using support::LSEENDModelBuilder;
using support::SpeakerTurn;

constexpr int kRate = LSEENDModelBuilder::kSampleRate;

// Each turn is a voice number with its start and end in seconds. The two voices alternate without
// overlap, and the last turn ends at 13.0 s, a second before the 14 s recordings made from this
// list do.
const std::vector<SpeakerTurn> kTurns = {{0, 0.6, 3.4}, {1, 4.0, 7.2}, {0, 8.0, 10.5}, {1, 11.2, 13.0}};

// Gives each test its own model folder under the temporary home. Diarizers made by ready() share
// that one model, so whatever differs between two of them comes from the audio they were given.
class LSEENDDiarizerTest : public support::TempHomeTest {
 protected:
  std::shared_ptr<LSEENDModel> model() {
    // Built on first use: a test that calls ready() several times writes and loads the model once.
    if (!model_) {
      const fs::path folder = tempHome.root() / "ls_eend.mlmodelc";
      LSEENDModelBuilder::write(folder);
      model_ = std::make_shared<LSEENDModel>(folder, coreml::MLComputeUnits::cpuOnly);
    }
    return model_;
  }
  std::unique_ptr<LSEENDDiarizer> ready() { return std::make_unique<LSEENDDiarizer>(model()); }

  // Streams `audio` in pieces of `piece` samples, then finalizes.
  std::vector<DERSpeakerSegment> streamed(const std::vector<float>& audio, size_t piece) {
    auto diarizer = ready();
    // The last piece may be shorter. 14 s at 8000 Hz are 112000 samples, so pieces of 2731 end
    // with one of 29.
    for (size_t at = 0; at < audio.size(); at += piece)
      diarizer->process(std::span(audio).subspan(at, std::min(piece, audio.size() - at)), std::nullopt);
    // The last frames wait for right context that never arrives as audio; without this call they
    // would be missing from the comparison with the whole recording.
    diarizer->finalizeSession();
    return hypothesisOf(*diarizer->timeline());
  }

 private:
  std::shared_ptr<LSEENDModel> model_;
};

// The whole recording is scored against the true turns first; only then does its result serve as
// the expected value for the streamed runs.
TEST_F(LSEENDDiarizerTest, TwoMarkedVoicesGiveTheSameSegmentsWhateverThePieceSize) {
  const auto audio = support::markerRecording(kTurns, 14.0, kRate);
  const auto whole = ready();
  const auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
  const auto expected = hypothesisOf(*timeline);
  const DERResult score = DiarizationDER::compute(referenceOf(kTurns), expected, 0.01, 0.25);
  EXPECT_LE(score.der, 0.02) << "miss " << score.miss << " s, false alarm " << score.falseAlarm << " s, confusion "
                             << score.confusion << " s";
  // Slots are given in order of appearance here: the voice that speaks first lands in slot 0, the
  // other in slot 1.
  EXPECT_EQ(score.mapping.at("slot0"), "voice0");
  EXPECT_EQ(score.mapping.at("slot1"), "voice1");
  // 8000 samples are exactly one model chunk and 800 a tenth of it, while 2731 and 20001 never
  // line up with chunk borders and leave a remainder queued between calls. The segments must be
  // equal, not merely close.
  for (size_t piece : {size_t(800), size_t(2731), size_t(8000), size_t(20001), audio.size()})
    EXPECT_EQ(streamed(audio, piece), expected) << piece << " samples a piece";
  // Audio at another rate is converted first.
  const auto resampled = ready()->processComplete(support::markerRecording(kTurns, 14.0, 16000), 16000.0, std::nullopt,
                                                  true, {});
  EXPECT_LE(DiarizationDER::compute(referenceOf(kTurns), hypothesisOf(*resampled), 0.01, 0.25).der, 0.02);
}

// The file is written at 16000 Hz and no rate is passed along, so a good score shows that the rate
// was taken from the file itself.
TEST_F(LSEENDDiarizerTest, AFileIsReadAtItsOwnRateAndDiarizedWhole) {
  const fs::path wav = tempHome.root() / "turns.wav";
  audio::writeAudioFile(wav, support::markerRecording(kTurns, 14.0, 16000), 1, 16000, audio::AudioFileType::wav16);
  auto diarizer = ready();
  const auto timeline = diarizer->processComplete(wav, std::nullopt, true, {});
  EXPECT_LE(DiarizationDER::compute(referenceOf(kTurns), hypothesisOf(*timeline), 0.01, 0.25).der, 0.02);
  // A file that cannot be read fails after the stream was reset.
  EXPECT_ANY_THROW(diarizer->processComplete(tempHome.root() / "missing.wav", std::nullopt, true, {}));
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

// Follows the frame counts through the first chunks. A model chunk takes 100 mel frames and one
// more as right context, and audio is framed 100 frames at a time, so the first output needs two
// framed blocks.
TEST_F(LSEENDDiarizerTest, TheFirstChunkLosesTheConvolutionDelay) {
  auto diarizer = ready();
  EXPECT_EQ(diarizer->targetSampleRate(), kRate);
  EXPECT_EQ(diarizer->numSpeakers(), 4);
  // The frame length is a float, and 0.1f widened to double is slightly above 0.1. The rate is
  // therefore about 9.99999985, and a comparison with 10.0 would fail.
  EXPECT_DOUBLE_EQ(*diarizer->modelFrameHz(), 1.0 / double(0.1f));
  EXPECT_EQ(diarizer->timeline()->config().numSpeakers, 4);
  const auto audio = support::markerRecording({{0, 0.5, 5.0}}, 6.0, kRate);
  // One chunk needs its right context: two seconds and a little audio.
  EXPECT_FALSE(diarizer->process(std::span(audio).first(16000), std::nullopt));
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  // 176 more samples complete the second block: 256 + 16176 - 432 = 16000.
  EXPECT_TRUE(diarizer->process(std::span(audio).subspan(16000, 176), std::nullopt));
  // The model gives 10 frames for the chunk, and the first 2 are discarded as convolution delay.
  // The fed count below still includes them.
  EXPECT_EQ(diarizer->numFramesProcessed(), 10 - 2);
  EXPECT_EQ(diarizer->framesFedToModel(), 10);
  // One more block of 8000 samples gives 10 more frames with nothing discarded: 8 + 10 = 18.
  diarizer->process(std::span(audio).subspan(16176, 8000), std::nullopt);
  EXPECT_EQ(diarizer->numFramesProcessed(), 18);
  EXPECT_TRUE(diarizer->finalizeSession());
  const int64_t frames = diarizer->numFramesProcessed();
  // A second call finds nothing left to flush: it reports no new frames and must not pad the
  // stream again.
  EXPECT_FALSE(diarizer->finalizeSession());
  EXPECT_EQ(diarizer->numFramesProcessed(), frames);
  diarizer->reset();
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_EQ(diarizer->framesFedToModel(), 0);
}

// Audio holding samples that are not numbers is refused before it reaches
// the running mean, so the stream goes on exactly as if it had never come:
// one NaN near the start of a tone, a whole second of them, an infinity, a
// sample far beyond any signal.
TEST_F(LSEENDDiarizerTest, AudioThatIsNotNumbersIsRefusedAndTheStreamGoesOn) {
  const auto tone = support::markerRecording({{0, 0.0, 6.0}}, 6.0, kRate);
  // Streams the tone in pieces of one second and offers the refused audio between the first and
  // the second, so that good audio has passed before it and follows after it. Returns the
  // finalized predictions of the whole stream.
  const auto predictions = [&](const std::vector<std::vector<float>>& refused) {
    auto diarizer = ready();
    for (size_t at = 0; at < tone.size(); at += size_t(kRate)) {
      if (at == size_t(kRate))
        for (const auto& bad : refused) {
          try {
            diarizer->process(bad, std::nullopt);
            // Reached only when process() did not throw.
            ADD_FAILURE() << "accepted";
          } catch (const LSEENDError& error) {
            EXPECT_EQ(error.description(), "audio holds samples that are not finite numbers or are out of range");
          }
        }
      diarizer->process(std::span(tone).subspan(at, std::min(size_t(kRate), tone.size() - at)), std::nullopt);
    }
    diarizer->finalizeSession();
    return diarizer->timeline()->finalizedPredictions();
  };
  const std::vector<float> expected = predictions({});
  // Two empty results would be equal too, and the comparisons below would then prove nothing.
  ASSERT_FALSE(expected.empty());
  std::vector<float> oneNaN(tone.begin(), tone.begin() + kRate);
  oneNaN[10] = NAN;
  const std::vector<float> second(size_t(kRate), NAN);
  std::vector<float> infinite(tone.begin(), tone.begin() + kRate);
  infinite[500] = -INFINITY;
  // Finite, but its square overflows single precision.
  std::vector<float> huge(tone.begin(), tone.begin() + kRate);
  huge[700] = 1e20f;
  for (const auto& [name, refused] : std::vector<std::pair<const char*, std::vector<std::vector<float>>>>{
           {"one NaN", {oneNaN}},
           {"a second of NaN", {second}},
           {"an infinity", {infinite}},
           {"a sample of 1e20", {huge}}}) {
    SCOPED_TRACE(name);
    const std::vector<float> got = predictions(refused);
    EXPECT_EQ(got, expected);
    // A NaN fails both comparisons, so this rules it out along with values outside 0 to 1.
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float p) { return p >= 0.0f && p <= 1.0f; }));
  }
  // The same through the file path and with a sample rate to convert from.
  const fs::path wav = tempHome.root() / "nan.wav";
  // Written as float samples, since 16-bit integers cannot hold a NaN.
  audio::writeAudioFile(wav, oneNaN, 1, kRate, audio::AudioFileType::wavFloat);
  auto diarizer = ready();
  EXPECT_THROW(diarizer->processComplete(wav, std::nullopt, true, {}), LSEENDError);
  // The error type matters: LSEENDError comes from the sample check, which runs before any
  // conversion from 48000 Hz.
  EXPECT_THROW(diarizer->process(oneNaN, 48000.0), LSEENDError);
  // A rate no audio has is refused at once instead of stalling the resampler.
  for (const double rate : {1e20, 1e300, 0.1}) {
    SCOPED_TRACE(rate);
    try {
      diarizer->addAudio(std::span(tone).subspan(0, kRate), rate);
      ADD_FAILURE() << "accepted";
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateSourceFormat);
    }
  }
  // None of the refused calls may have moved the stream forward.
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

// Walks one object through its life: without a model, initialized, used, and cleaned up again.
TEST_F(LSEENDDiarizerTest, WithoutAModelOnlyNothingCanBeAdded) {
  LSEENDDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
  EXPECT_FALSE(diarizer.numSpeakers());
  // Adding nothing is accepted even without a model; the same call with a single sample is an
  // error below.
  diarizer.addAudio({}, std::nullopt);
  const std::vector<float> one{0.1f};
  // Runs the call and expects the notInitialized case; returning normally counts as a failure.
  const auto notInitialized = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
      EXPECT_EQ(error.errorCase(), LSEENDError::Case::notInitialized);
    }
  };
  notInitialized([&] { diarizer.addAudio(one, std::nullopt); });
  notInitialized([&] { diarizer.process(); });
  notInitialized([&] { diarizer.finalizeSession(); });
  notInitialized([&] { diarizer.processComplete(one, std::nullopt, std::nullopt, true, {}); });
  notInitialized([&] { diarizer.enrollSpeaker(one, std::nullopt, "Ann", false); });

  diarizer.initialize(model());
  EXPECT_TRUE(diarizer.isAvailable());
  diarizer.processComplete(support::markerRecording(kTurns, 14.0, kRate), std::nullopt, std::nullopt, true, {});
  ASSERT_TRUE(diarizer.timeline()->hasSegments());
  // Cleanup drops the model but keeps the timeline, so results can still be read although further
  // processing is refused.
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_TRUE(diarizer.timeline()->hasSegments());
  notInitialized([&] { diarizer.process(); });
}

// The sample holds voice 1 alone, and the name is tied to the slot the model gives that voice,
// which is why the index is 1 and not 0.
TEST_F(LSEENDDiarizerTest, AnEnrolledVoiceKeepsItsNameInTheStream) {
  auto diarizer = ready();
  const auto sample = support::markerRecording({{1, 0.4, 2.6}}, 3.0, kRate);
  const auto alice = diarizer->enrollSpeaker(sample, std::nullopt, "Alice", false);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->index, 1);
  // Enrollment runs the model on the sample, yet the stream must stand at its start afterwards,
  // with no frames fed and no segments from the sample.
  EXPECT_EQ(diarizer->framesFedToModel(), 0);
  EXPECT_FALSE(diarizer->timeline()->hasSegments());

  // A whole recording keeps the enrolled speaker while nothing was diarized.
  const auto timeline =
      diarizer->processComplete(support::markerRecording(kTurns, 14.0, kRate), std::nullopt, std::nullopt, true, {});
  const auto speakers = timeline->speakers();
  ASSERT_TRUE(speakers.count(1));
  EXPECT_EQ(speakers.at(1)->name, "Alice");
  EXPECT_FALSE(speakers.at(1)->finalizedSegments().empty());
  // Now the timeline holds segments: the next one starts without speakers.
  diarizer->processComplete(support::markerRecording(kTurns, 14.0, kRate), std::nullopt, std::nullopt, true, {});
  EXPECT_FALSE(diarizer->timeline()->speakers().at(1)->name);
}

// Compares a stream that saw two unsuccessful enrollments with one that saw none, both at the
// moment of each attempt and at the end.
TEST_F(LSEENDDiarizerTest, ARefusedOrFailedEnrollmentLeavesEverythingAsItWas) {
  const auto audio = support::markerRecording(kTurns, 14.0, kRate);
  const auto sample = support::markerRecording({{1, 0.4, 2.6}}, 3.0, kRate);
  // 6.5 s lies inside the second turn (4.0 to 7.2 s), so the attempts come in the middle of
  // speech. It is also no whole number of chunks: 52000 samples are six and a half, so audio is
  // still queued.
  const auto cut = size_t(6.5 * kRate);
  auto withAlice = [&] {
    auto diarizer = ready();
    EXPECT_TRUE(diarizer->enrollSpeaker(sample, std::nullopt, "Alice", false));
    diarizer->process(std::span(audio).first(cut), std::nullopt);
    return diarizer;
  };
  // The run without any attempt; its final segments are the reference.
  auto untouched = withAlice();
  untouched->process(std::span(audio).subspan(cut), std::nullopt);
  untouched->finalizeSession();
  const auto reference = hypothesisOf(*untouched->timeline());

  auto diarizer = withAlice();
  const auto before = hypothesisOf(*diarizer->timeline());
  const int64_t frames = diarizer->numFramesProcessed();
  const int64_t fed = diarizer->framesFedToModel();
  // Checks segments, both frame counters and Alice's name against the values taken just before the
  // first attempt.
  auto expectUnchanged = [&](const char* what) {
    EXPECT_EQ(hypothesisOf(*diarizer->timeline()), before) << what;
    EXPECT_EQ(diarizer->numFramesProcessed(), frames) << what;
    EXPECT_EQ(diarizer->framesFedToModel(), fed) << what;
    EXPECT_EQ(diarizer->timeline()->speakers().at(1)->name, "Alice") << what;
  };
  // Bob's sample sounds like Alice, whose slot may not be renamed.
  EXPECT_FALSE(diarizer->enrollSpeaker(sample, std::nullopt, "Bob", false));
  expectUnchanged("refused");
  // A sample that cannot be converted fails after the stream was brought
  // up to date: that is undone too.
  EXPECT_ANY_THROW(diarizer->enrollSpeaker(std::vector<float>(100, 0.1f), -5.0, "Bob", false));
  expectUnchanged("failed");

  // The stream goes on as if neither attempt had been made.
  diarizer->process(std::span(audio).subspan(cut), std::nullopt);
  diarizer->finalizeSession();
  EXPECT_EQ(hypothesisOf(*diarizer->timeline()), reference);
  // Keeps the equality above from passing on two empty lists.
  EXPECT_FALSE(reference.empty());
}

}  // namespace
}  // namespace aurelo
