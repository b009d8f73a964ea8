/*
 * Checks the recogniser end to end on small generated models, and the integrate-and-fire and
 * bucket rules on their own. Speech is written as pairs of a token id and a number of frames, so
 * the expected text can be read off the input. The fixture writes a bundle into a temporary home
 * and loads a manager from it; options switch off or resize single model outputs to reach the
 * error paths.
 */
#include "aurelo/asr/paraformer/paraformer_manager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_file.h"
#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/paraformer/paraformer_cif.h"
#include "aurelo/asr/paraformer/paraformer_config.h"
#include "support/captured_output.h"
#include "support/paraformer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::FrameModelOptions;
using support::frameSpeech;
using support::ParaformerModelBuilder;
using Segments = std::vector<std::pair<int, int>>;

class ParaformerManagerTest : public support::TempHomeTest {
 protected:
  fs::path folder() const { return tempHome.root() / "paraformer-large-zh"; }
  // The folder is emptied first, because tests call this repeatedly with other options and files
  // of an earlier bundle must not be picked up.
  ParaformerManager manager(const FrameModelOptions& options = {},
                            ParaformerPrecision precision = ParaformerPrecision::int8) {
    fs::remove_all(folder());
    ParaformerModelBuilder::write(folder(), options);
    return ParaformerManager(ParaformerModels::load(folder(), precision));
  }
};

// Compares the whole message, not a part of it. Only ASRError is caught, so an exception of
// another type escapes and fails the test as well.
void expectProcessingFailed(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.message(), message);
  }
}

TEST_F(ParaformerManagerTest, MarkedRecordingsTranscribeToTheirText) {
  struct Row {
    const char* name;
    Segments speech;
    std::string text;
  };
  // The length of a run does not matter with the default models: four frames of id 5 give one
  // character, just as two frames of id 6 do. A repeated character needs a gap, as in the third
  // row. In the fourth row ids 1 and 2 are dropped by decode, while 9 passes that filter and still
  // adds no text.
  const Row rows[] = {
      {"four characters", {{0, 3}, {3, 3}, {4, 2}, {0, 2}, {5, 4}, {6, 2}, {0, 3}}, "\u4f60\u597d\u4e16\u754c"},
      {"a word piece first", {{7, 2}, {3, 2}}, "ok\u4f60"},
      {"a character twice", {{3, 2}, {0, 1}, {3, 3}}, "\u4f60\u4f60"},
      {"special ids say nothing", {{1, 2}, {3, 2}, {2, 2}, {9, 2}}, "\u4f60"},
      {"silence", {{0, 20}}, ""},
  };
  // Both precisions must give the same text, which also shows that each one's encoder and decoder
  // files load.
  for (const ParaformerPrecision precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    const ParaformerManager paraformer = manager({}, precision);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(paraformer.transcribe(frameSpeech(row.speech)), row.text);
    }
  }
}

TEST_F(ParaformerManagerTest, AudioThatIsNotNumbersIsRefusedBeforeTheModelsRun) {
  const ParaformerManager paraformer = manager({}, ParaformerPrecision::int8);
  auto speech = frameSpeech({{3, 3}, {4, 2}});
  // One bad sample among good ones is enough to have the whole call refused.
  speech[7] = NAN;
  expectProcessingFailed([&] { paraformer.transcribe(speech); }, "audio holds samples that are not finite numbers or are out of range");
  // The same manager must still work after the refusal.
  EXPECT_EQ(paraformer.transcribe(frameSpeech({{3, 3}, {4, 2}})), "\u4f60\u597d");
}

TEST_F(ParaformerManagerTest, FilesAreReadAndLongAudioIsCutAt512Frames) {
  const ParaformerManager paraformer = manager();
  const fs::path wav = tempHome.root() / "speech.wav";
  // Mono at 16000 Hz is already what the models take, so the marked frames keep their places when
  // the file is read.
  audio::writeAudioFile(wav, frameSpeech({{0, 2}, {5, 3}, {6, 2}}), 1, 16000, audio::AudioFileType::wavFloat);
  EXPECT_EQ(paraformer.transcribe(wav), "\u4e16\u754c");

  // File descriptor 2 is captured only from here on, so the text checked below comes from the long
  // recording and not from the short file.
  support::CapturedFd standardError(2);
  // 600 frames: the word at frames 505-508 is heard, the one from 520 on is not.
  const std::string text = paraformer.transcribe(frameSpeech({{3, 2}, {0, 503}, {4, 4}, {0, 11}, {5, 3}, {0, 77}}));
  EXPECT_EQ(text, "\u4f60\u597d");
  EXPECT_NE(standardError.text().find("[Aurelo.ParaformerManager] audio too long (600 frames); truncating to 512"),
            std::string::npos);
}

TEST_F(ParaformerManagerTest, MissingOrShortModelOutputsFailAndLeaveTheManagerUsable) {
  struct Row {
    const char* name;
    FrameModelOptions options;
    std::string message;
  };
  // The speech below has 2 + 1 + 2 + 2 = 7 frames, hence "4 weights for 7 frames" in the fifth
  // row. The rows follow the order in which the models run, each failing one stage after those
  // before it have passed.
  const Row rows[] = {
      {"preprocessor", {.preprocessorGivesFeatures = false}, "Paraformer preprocessor produced no `features`"},
      {"feature width", {.featureWidth = 80}, "Paraformer preprocessor features must be [1, T, 560]"},
      {"encoder", {.encoderGivesOutput = false}, "Paraformer encoder produced no `enc_out`"},
      {"weights", {.cifGivesAlphas = false}, "Paraformer CifAlphas produced no `alphas`"},
      {"too few weights", {.cifWeights = 4}, "Paraformer CifAlphas gave 4 weights for 7 frames"},
      {"decoder", {.decoderGivesLogits = false}, "Paraformer decoder produced no `logits`"},
  };
  const std::vector<float> speech = frameSpeech({{3, 2}, {0, 1}, {4, 2}, {0, 2}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ParaformerManager paraformer = manager(row.options);
    expectProcessingFailed([&] { paraformer.transcribe(speech); }, row.message);
    // The second call must fail in just the same way, which shows that a failure leaves no state
    // that changes the next call.
    expectProcessingFailed([&] { paraformer.transcribe(speech); }, row.message);
  }
}

TEST(ParaformerCif, FiresOnceAWeightOfOneHasGathered) {
  const std::vector<float> r0{1, 2}, r1{10, 20}, r2{100, 200};
  struct Row {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<float> alphas;
    std::vector<std::vector<float>> fired;
  };
  // In the first row frame two gives only the 0.4 still needed, so the result is 0.6 * 1 + 0.4 *
  // 10 = 4.6. In the fourth, a carry of 1.5 fires at the next frame with a share of 1 - 1.5 = -0.5
  // of that frame, hence 1.5 - 5. At the end a remainder of 0.6 fires, but 0.5 and 0.54 do not.
  // That fits a tail weight of 0.45 added to the remainder: 1.05 reaches 1, while 0.95 and 0.99
  // fall short.
  const Row rows[] = {
      {"two steps of 0.6", {r0, r1}, {0.6f, 0.6f}, {{0.6f * 1 + 0.4f * 10, 0.6f * 2 + 0.4f * 20}}},
      {"the tail fires", {r0}, {0.6f}, {{0.6f, 1.2f}}},
      {"one fire a frame, the excess carried", {r0, r1, r2}, {1.5f, 0, 0}, {{1, 2}}},
      {"a carry fires at the next frame", {r0, r1, r2}, {2.5f, 0, 0}, {{1, 2}, {1.5f - 5, 3 - 10}}},
      {"too little weight", {r0, r1}, {0.3f, 0.24f}, {}},
      {"no rows", {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fired = ParaformerCif::integrateAndFire(row.rows, row.alphas);
    ASSERT_EQ(fired.size(), row.fired.size());
    for (size_t k = 0; k < fired.size(); ++k)
      for (size_t d = 0; d < fired[k].size(); ++d) EXPECT_NEAR(fired[k][d], row.fired[k][d], 1e-5);
  }
}

TEST(ParaformerConfig, BucketsAreTheFirstThatHoldTheFrames) {
  // The pairs sit on the edges: 128 still fits its bucket and 129 moves to 256. Zero frames take
  // the smallest bucket, and 5000 gets 1800 although that is shorter than the input.
  const std::pair<int, int> rows[] = {{0, 128}, {128, 128}, {129, 256}, {512, 512}, {1024, 1024}, {1800, 1800}, {5000, 1800}};
  for (const auto& [frames, bucket] : rows) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
}

}  // namespace
}  // namespace aurelo
