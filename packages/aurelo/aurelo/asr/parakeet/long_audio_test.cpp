// Long audio end to end on small Parakeet-shaped ML Program folders (token
// audio: each encoder frame of the waveform names a token): chunked in
// memory, through the disk-backed source, and with dual-decode arbitration.
#include <gtest/gtest.h>

#include <random>

#include "audio/audio_file.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::ParakeetModelBuilder;

constexpr int kWords = 300;

std::string vocabularyJson() {
  std::string json = "{";
  for (int id = 1; id <= kWords; ++id)
    json += (id > 1 ? ", \"" : "\"") + std::to_string(id) + "\": \"\\u2581w" + std::to_string(id) +
            "\"";
  return json + "}";
}

// Words of 2 to 5 frames, each followed by 1 to 3 silent frames, none the
// same as the one before, over `seconds` of audio; and the text they spell.
struct Speech {
  std::vector<float> samples;
  std::string text;
};

Speech speech(int seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<int, int>> segments;
  std::string text;
  int frames = 0, previous = 0;
  const int total = seconds * 16'000 / 1'280;
  while (frames + 8 < total) {
    int word = 1 + static_cast<int>(random() % kWords);
    if (word == previous) word = word % kWords + 1;
    const int length = 2 + static_cast<int>(random() % 4),
              pause = 1 + static_cast<int>(random() % 3);
    segments.push_back({word, length});
    segments.push_back({0, pause});
    text += (text.empty() ? "w" : " w") + std::to_string(word);
    frames += length + pause;
    previous = word;
  }
  segments.push_back({0, total - frames});
  return {ParakeetModelBuilder::tokenWaveform(segments), text};
}

class LongAudioTest : public support::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    folders_ = new support::TempHome();
    const fs::path v3 = folders_->root() / "models" / "parakeet-tdt-0.6b-v3";
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = vocabularyJson();
    ParakeetModelBuilder::write(v3, options);
    models_ = new AsrModels(AsrModels::load(v3));
  }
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

TEST_F(LongAudioTest, ChunkedSamplesGiveBackEveryWord) {
  AsrManager manager(ASRConfig::defaults(), *models_);
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Speech spoken = speech(70, seed);
    const ASRResult result = manager.transcribe(spoken.samples, state);
    EXPECT_EQ(result.text, spoken.text);
    EXPECT_DOUBLE_EQ(result.duration, 70.0);
    EXPECT_FALSE(state.lastToken);  // the caller's state is not used for chunked audio
  }
}

TEST_F(LongAudioTest, TenMinuteFileThroughTheDiskBackedSource) {
  const Speech spoken = speech(600, 3);
  const fs::path wav = tempHome.root() / "ten-minutes.wav";
  audio::writeAudioFile(wav, spoken.samples, 1, 16'000, audio::AudioFileType::wavFloat);
  AsrManager manager(ASRConfig::defaults(), *models_);
  const ASRResult result = manager.transcribe(wav, state);
  EXPECT_EQ(result.text, spoken.text);
  EXPECT_DOUBLE_EQ(result.duration, 600.0);
  ASSERT_TRUE(result.tokenTimings);
  EXPECT_LT(result.tokenTimings->back().endTime, 600.0);
}

TEST_F(LongAudioTest, DualDecodeArbitrationGivesBackEveryWord) {
  ASRConfig config = ASRConfig::defaults();
  config.melChunkContext = false;
  config.dualDecodeArbitration = true;
  AsrManager manager(config, *models_);
  const Speech spoken = speech(75, 4);
  EXPECT_EQ(manager.transcribe(spoken.samples, state).text, spoken.text);
}

}  // namespace
}  // namespace aurelo
