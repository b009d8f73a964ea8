// Long audio end to end on small Parakeet-shaped ML Program folders (token
// audio: each encoder frame of the waveform names a token): chunked in
// memory, through the disk-backed source, and with dual-decode arbitration.
#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"
#include "support/token_speech.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::ParakeetModelBuilder;

using Speech = support::TokenSpeech;

// The model folder is written and loaded once for the suite, since the tests can share it; each
// test builds its own manager on top and gets a new decoder state from the fixture.
class LongAudioTest : public support::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    folders_ = new support::TempHome();
    const fs::path v3 = folders_->root() / "models" / "parakeet-tdt-0.6b-v3";
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = support::tokenSpeechVocabularyJson();
    // The vocabulary has to match the token speech generator, or the decoded ids would not turn
    // back into the spoken words.
    ParakeetModelBuilder::write(v3, options);
    models_ = new AsrModels(AsrModels::load(v3));
  }
  // Released in reverse order of creation, so the models go before the folder they were loaded
  // from.
  static void TearDownTestSuite() {
    delete models_;
    delete folders_;
  }

  static support::TempHome* folders_;
  static AsrModels* models_;
  TdtDecoderState state{2};
};

support::TempHome* LongAudioTest::folders_ = nullptr;
AsrModels* LongAudioTest::models_ = nullptr;

// At 70 s the audio needs several chunks, so a word lost or doubled at a seam changes the text.
TEST_F(LongAudioTest, ChunkedSamplesGiveBackEveryWord) {
  AsrManager manager(ASRConfig::defaults(), *models_);
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Speech spoken = support::tokenSpeech(70, seed);
    const ASRResult result = manager.transcribe(spoken.samples, state);
    EXPECT_EQ(result.text, spoken.text);
    EXPECT_DOUBLE_EQ(result.duration, 70.0);
    EXPECT_FALSE(state.lastToken);  // the caller's state is not used for chunked audio
  }
}

// Only the configured rate changes, not the samples: 70 s of speech at 16 kHz is 1,120,000
// samples, which must be reported as 35 s on the chunked path, and the short path must count
// alike.
TEST_F(LongAudioTest, DurationIsCountedInTheConfiguredSampleRate) {
  ASRConfig config = ASRConfig::defaults();
  config.sampleRate = 32'000;
  AsrManager manager(config, *models_);
  for (int seconds : {10, 70}) {  // one window, and chunked
    SCOPED_TRACE(seconds);
    const Speech spoken = support::tokenSpeech(seconds, 4);
    const ASRResult result = manager.transcribe(spoken.samples, state);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(spoken.samples.size()) / 32'000.0);
  }
}

// Passes a path instead of samples. The file is written as 16 kHz float, so the speech needs no
// resampling or rounding to integers.
TEST_F(LongAudioTest, TenMinuteFileThroughTheDiskBackedSource) {
  const Speech spoken = support::tokenSpeech(600, 3);
  const fs::path wav = tempHome.root() / "ten-minutes.wav";
  audio::writeAudioFile(wav, spoken.samples, 1, 16'000, audio::AudioFileType::wavFloat);
  AsrManager manager(ASRConfig::defaults(), *models_);
  const ASRResult result = manager.transcribe(wav, state);
  EXPECT_EQ(result.text, spoken.text);
  EXPECT_DOUBLE_EQ(result.duration, 600.0);
  ASSERT_TRUE(result.tokenTimings);
  // Token times must be global: the last token has to end inside the ten minutes, after the
  // offsets of its chunk are applied.
  EXPECT_LT(result.tokenTimings->back().endTime, 600.0);
}

// Runs arbitration with real managers and models, where the choice rests on actual decodes.
// Whichever layout wins, the merged text must equal what was spoken.
TEST_F(LongAudioTest, DualDecodeArbitrationGivesBackEveryWord) {
  ASRConfig config = ASRConfig::defaults();
  config.melChunkContext = false;
  config.dualDecodeArbitration = true;
  AsrManager manager(config, *models_);
  const Speech spoken = support::tokenSpeech(75, 4);
  EXPECT_EQ(manager.transcribe(spoken.samples, state).text, spoken.text);
}

}  // namespace
}  // namespace aurelo
