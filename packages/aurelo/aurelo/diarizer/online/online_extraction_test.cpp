/*
 * Runs segmentation and embedding extraction end to end on small generated models. Recordings are
 * built from markers, one per speaker, that the generated models recognise, so the expected tracks
 * and embeddings are known in advance. Times in seconds are converted to frame indices and kept
 * away from the edges of speech, where a frame's window would mix two states. Further cases cover
 * short and long input, malformed model outputs and masks that must not reach the model.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/shared/diarizer_error.h"
#include "aurelo/diarizer/online/embedding_extractor.h"
#include "aurelo/diarizer/online/segmentation_processor.h"
#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/online_diarizer_model_builder.h"
#include "support/speaker_marker_audio.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::OnlineDiarizerModelBuilder;

// The frame whose analysis window is centred nearest `seconds`.
size_t frameAt(double seconds) { return size_t(std::lround((seconds * 16000 - 495) / 270)); }

// The size check leaves this helper on failure, so the loop can't index past the shorter vector.
// The calling test goes on.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// A segmentation stand-in whose only output, `name` [1, frames, classes],
// holds the first audio samples.
void writeOddSegmentation(const fs::path& folder, const std::string& name, int64_t frames, int64_t classes) {
  // Slices frames x classes samples off the start of the audio and reshapes them, so that product
  // must stay within 160,000. With 20 frames and 7 classes it is 140.
  support::MilText mil;
  mil.ints("origin", {0, 0, 0})
      .ints("size", {1, 1, frames * classes})
      .op(support::milTensor("fp32", {1, 1, frames * classes}), "head", "slice_by_size(x = audio, begin = origin, size = size)")
      .ints("shape", {1, frames, classes})
      .op(support::milTensor("fp32", {1, frames, classes}), name, "reshape(x = head, shape = shape)");
  support::MLModelWriter().write(folder, mil.program(support::milTensor("fp32", {1, 1, 160000}) + " audio", name));
}

// Each test gets both models freshly written and loaded. The base SetUp has to run first because
// the models are written below tempHome.root().
class OnlineExtractionTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    support::TempHomeTest::SetUp();
    OnlineDiarizerModelBuilder::write(tempHome.root());
    segmentation = coreml::MLModel::load(tempHome.root() / "pyannote_segmentation.mlmodelc");
    embedding = coreml::MLModel::load(tempHome.root() / "wespeaker_v2.mlmodelc");
  }

  std::shared_ptr<coreml::MLModel> segmentation;
  std::shared_ptr<coreml::MLModel> embedding;
};

// All cases go in as frames of one batch, so the test also shows that frames are converted
// independently and in order. In the tie, classes 2 and 4 both score 5 and class 2 wins, giving
// speaker 1 alone. The row of -1 shows that scores are compared with each other and not with zero:
// class 0 wins and nobody speaks.
TEST(PowersetConversionTest, TheHighestClassNamesItsSpeakersAndTheLowestWinsATie) {
  const struct {
    std::vector<float> scores;
    std::vector<float> speakers;
  } cases[] = {
      {{9, 0, 0, 0, 0, 0, 0}, {0, 0, 0}}, {{0, 9, 0, 0, 0, 0, 0}, {1, 0, 0}}, {{0, 0, 9, 0, 0, 0, 0}, {0, 1, 0}},
      {{0, 0, 0, 9, 0, 0, 0}, {0, 0, 1}}, {{0, 0, 0, 0, 9, 0, 0}, {1, 1, 0}}, {{0, 0, 0, 0, 0, 9, 0}, {1, 0, 1}},
      {{0, 0, 0, 0, 0, 0, 9}, {0, 1, 1}}, {{0, 0, 5, 0, 5, 0, 0}, {0, 1, 0}}, {{-1, -1, -1, -1, -1, -1, -1}, {0, 0, 0}},
  };
  SpeakerActivity scores(1);
  for (const auto& c : cases) scores[0].push_back(c.scores);
  const auto speakers = SegmentationProcessor::powersetConversion(scores);
  ASSERT_EQ(speakers.size(), 1u);
  ASSERT_EQ(speakers[0].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(speakers[0][i], cases[i].speakers) << "case " << i;
}

// Each marker entry gives a speaker, a start and an end in seconds. Speakers 0 and 2 overlap from
// 4 to 6 s, which exercises a pair class.
TEST_F(OnlineExtractionTest, SegmentationFollowsTheMarkedSpeakersFrameByFrame) {
  const auto audio = support::markerRecording({{0, 1.0, 3.0}, {0, 4.0, 6.0}, {2, 4.0, 6.0}, {1, 7.0, 9.0}}, 10.0, 16000);
  const SegmentationProcessor processor;
  const auto result = processor.getSegments(audio, *segmentation);
  ASSERT_EQ(result.segments.size(), 1u);
  const auto& frames = result.segments[0];
  ASSERT_EQ(frames.size(), size_t(OnlineDiarizerModelBuilder::kFrames));
  EXPECT_TRUE(result.featureProvider->featureValue("segments"));
  // The times stay at least 0.1 s from an edge, about 6 frames at 270 samples each. For example,
  // 1.1 s is sample 17,600 and frame 63, just inside the speech that starts at 1.0 s.
  const struct {
    double time;
    std::vector<float> speakers;
  } expected[] = {{0.5, {0, 0, 0}}, {1.1, {1, 0, 0}}, {2.0, {1, 0, 0}}, {2.9, {1, 0, 0}}, {3.5, {0, 0, 0}},
                  {5.0, {1, 0, 1}}, {8.0, {0, 1, 0}}, {9.5, {0, 0, 0}}};
  for (const auto& e : expected) EXPECT_EQ(frames.at(frameAt(e.time)), e.speakers) << "at " << e.time << " s";
}

// The recording has 200,000 samples. The first call gets 6.25 s and must match the same audio
// padded by hand. The second gets all 12.5 s, with speaker 0 talking across the 10 s cut, and must
// match the first 160,000 samples. Exact equality is fair because the model sees identical input
// both times.
TEST_F(OnlineExtractionTest, AShortChunkIsPaddedWithSilenceAndALongOneCut) {
  const auto audio = support::markerRecording({{1, 0.5, 5.5}, {0, 9.0, 12.5}}, 12.5, 16000);
  const SegmentationProcessor processor;
  std::vector<float> padded(audio.begin(), audio.begin() + 100000);
  padded.resize(160000, 0.0f);
  EXPECT_EQ(processor.getSegments(std::span(audio).first(100000), *segmentation).segments,
            processor.getSegments(padded, *segmentation).segments);
  EXPECT_EQ(processor.getSegments(audio, *segmentation).segments,
            processor.getSegments(std::span(audio).first(160000), *segmentation).segments);
}

TEST_F(OnlineExtractionTest, AMissingOrMisshapenSegmentsOutputIsAProcessingFailure) {
  // The first case has a valid shape and only the wrong name; the other two have the right name
  // with too few and too many classes. Each therefore reaches one particular check.
  const struct {
    const char* output;
    int64_t classes;
    const char* text;
  } cases[] = {{"scores", 7, "Missing segments output from segmentation model"},
               {"segments", 5, "Unexpected segments output shape from segmentation model"},
               {"segments", 9, "Unexpected segments output shape from segmentation model"}};
  const SegmentationProcessor processor;
  for (const auto& c : cases) {
    const fs::path folder = tempHome.root() / (std::string(c.output) + std::to_string(c.classes) + ".mlmodelc");
    writeOddSegmentation(folder, c.output, 20, c.classes);
    try {
      processor.getSegments(std::vector<float>(160000, 0.5f), *coreml::MLModel::load(folder));
      ADD_FAILURE() << "no error for " << folder;
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
      EXPECT_EQ(error.text(), c.text);
    }
  }
}

// Masks begin and end 0.2 s inside the speech, so they cover only frames of a single marker. They
// hold 213 and 243 active frames, far above the threshold of 10, while the empty mask falls below
// it.
TEST_F(OnlineExtractionTest, EachMaskGivesItsSpeakersEmbedding) {
  const auto audio = support::markerRecording({{0, 0.5, 4.5}, {2, 5.0, 9.5}}, 10.0, 16000);
  const size_t F = OnlineDiarizerModelBuilder::kFrames;
  std::vector<float> first(F, 0.0f), second(F, 0.0f), empty(F, 0.0f);
  for (size_t f = frameAt(0.7); f < frameAt(4.3); ++f) first[f] = 1;
  for (size_t f = frameAt(5.2); f < frameAt(9.3); ++f) second[f] = 1;
  EmbeddingExtractor extractor(embedding);
  const auto embeddings = extractor.getEmbeddings(audio, {first, second, empty}, 10.0f);
  ASSERT_EQ(embeddings.size(), 3u);
  expectNear(embeddings[0], OnlineDiarizerModelBuilder::markerEmbedding(0), 1e-3f);
  expectNear(embeddings[1], OnlineDiarizerModelBuilder::markerEmbedding(2), 1e-3f);
  // Compared exactly: these zeros are written by the extractor, not computed by the model.
  EXPECT_EQ(embeddings[2], std::vector<float>(256, 0.0f));
  EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10.0f).empty());
}

// One mask sums to 9.5 and the other to exactly 10. Such small sums are exact in float, so the
// pair shows that reaching the threshold is enough.
TEST_F(OnlineExtractionTest, TheActivityThresholdDecidesWhetherTheModelRuns) {
  const auto audio = support::markerRecording({{1, 0.0, 10.0}}, 10.0, 16000);
  const size_t F = OnlineDiarizerModelBuilder::kFrames;
  std::vector<float> below(F, 0.0f), at(F, 0.0f);
  for (size_t f = 100; f < 109; ++f) below[f] = 1;
  below[109] = 0.5f;  // 9.5
  for (size_t f = 100; f < 110; ++f) at[f] = 1;  // exactly 10
  EmbeddingExtractor extractor(embedding);
  const auto embeddings = extractor.getEmbeddings(audio, {below, at}, 10.0f);
  EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
  expectNear(embeddings[1], OnlineDiarizerModelBuilder::markerEmbedding(1), 1e-3f);
}

TEST_F(OnlineExtractionTest, ShortAudioIsRepeatedAndItsMaskWithIt) {
  // 2.5 s: marker 0, then marker 2. V = (589 x 40,000 + 80,000) / 160,000 =
  // 147 mask frames cover real audio; the mask over marker 0 (frames 10 to
  // 59) is repeated with the audio, and what lies past frame 147 is ignored.
  const auto audio = support::markerRecording({{0, 0.0, 1.25}, {2, 1.25, 2.5}}, 2.5, 16000);
  ASSERT_EQ(audio.size(), 40000u);
  std::vector<float> mask(OnlineDiarizerModelBuilder::kFrames, 0.0f);
  // Marker 0 ends near frame 72. The audio repeats about every 148.1 frames and the mask every
  // 147, so each copy slips by about one frame; the gaps before frame 10 and after frame 59 absorb
  // that over four copies.
  for (size_t f = 10; f < 60; ++f) mask[f] = 1;
  // If these frames were used, they would cover repeats of both markers and pull the result away
  // from marker 0.
  for (size_t f = 147; f < mask.size(); ++f) mask[f] = 1;
  EmbeddingExtractor extractor(embedding);
  expectNear(extractor.getEmbeddings(audio, {mask}, 10.0f).at(0), OnlineDiarizerModelBuilder::markerEmbedding(0),
             1e-3f);
}

TEST_F(OnlineExtractionTest, MasksOfDifferentLengthsAreRefusedAndAMissingEmbeddingIsZero) {
  const auto audio = support::markerRecording({{0, 0.0, 10.0}}, 10.0, 16000);
  const size_t F = OnlineDiarizerModelBuilder::kFrames;
  EmbeddingExtractor extractor(embedding);
  try {
    // The first mask sets the expected length, so the second, 100 frames shorter, is the one
    // refused. This happens before any model run.
    extractor.getEmbeddings(audio, {std::vector<float>(F, 1.0f), std::vector<float>(F - 100, 1.0f)}, 10.0f);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
  }

  OnlineDiarizerModelBuilder::writeEmbedding(tempHome.root() / "renamed.mlmodelc", int(F), true);
  EmbeddingExtractor renamed(coreml::MLModel::load(tempHome.root() / "renamed.mlmodelc"));
  // The mask sums to the full frame count, well over the threshold, so the zeros stem from the
  // missing output and not from a skipped run.
  EXPECT_EQ(renamed.getEmbeddings(audio, {std::vector<float>(F, 1.0f)}, 10.0f),
            std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)});
}

}  // namespace
}  // namespace aurelo
