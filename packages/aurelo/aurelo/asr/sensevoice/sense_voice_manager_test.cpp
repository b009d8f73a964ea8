#include "aurelo/asr/sensevoice/sense_voice_manager.h"

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/sensevoice/sense_voice_config.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "support/captured_output.h"
#include "support/paraformer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::FrameModelOptions;
using support::frameSpeech;
using support::SenseVoiceModelBuilder;
using Precision = SenseVoiceEncoderPrecision;

class SenseVoiceManagerTest : public support::TempHomeTest {
 protected:
  void SetUp() override { wasOffline_ = ModelHub::offlineMode(); }
  void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

  fs::path folder() const { return tempHome.root() / "sensevoice-small"; }
  SenseVoiceManager manager(const FrameModelOptions& options = {}, int32_t language = 0, int32_t textNorm = 15,
                            Precision precision = Precision::int8) {
    fs::remove_all(folder());
    SenseVoiceModelBuilder::write(folder(), options);
    return SenseVoiceManager(SenseVoiceModels::load(folder(), precision), language, textNorm);
  }

 private:
  bool wasOffline_ = false;
};

TEST_F(SenseVoiceManagerTest, MarkedRecordingsTranscribeWithoutTheirTags) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> speech;
    std::string text;
  };
  const Row rows[] = {
      {"two words", {{0, 2}, {3, 3}, {0, 1}, {4, 2}, {0, 2}}, "hello world"},
      {"a repeat across a blank", {{5, 2}, {0, 1}, {5, 1}, {6, 4}}, "\u4f60\u4f60\u597d"},
      {"an unclosed tag stays", {{3, 2}, {7, 2}}, "hello<|open"},
      {"silence", {{0, 30}}, ""},
  };
  for (const Precision precision : {Precision::fp16, Precision::int8, Precision::fp32}) {
    const SenseVoiceManager senseVoice = manager({}, 0, 15, precision);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(senseVoice.transcribe(frameSpeech(row.speech)), row.text);
    }
  }
  const fs::path wav = tempHome.root() / "speech.wav";
  audio::writeAudioFile(wav, frameSpeech({{4, 2}, {0, 1}, {3, 2}}), 1, 16000, audio::AudioFileType::wavFloat);
  EXPECT_EQ(manager().transcribe(wav), "world hello");
}

TEST_F(SenseVoiceManagerTest, LanguageAndTextNormalisationReachTheEncoder) {
  // Their tags are the first query frames: a language without a tag in the
  // vocabulary leaves nothing, one whose tag lacks its closing bar shows.
  FrameModelOptions options;
  options.vocabularyJson = "{\"3\": \"\u2581hi\", \"43\": \"<|zh|>\", \"44\": \"[en]\", \"54\": \"[itn]\"}";
  EXPECT_EQ(manager(options, 3, 15).transcribe(frameSpeech({{3, 2}})), "hi");
  EXPECT_EQ(manager(options, 4, 14).transcribe(frameSpeech({{3, 2}})), "[en][itn] hi");
}

TEST_F(SenseVoiceManagerTest, LongAudioIsCutAt1800Frames) {
  const SenseVoiceManager senseVoice = manager();
  support::CapturedFd standardError(2);
  // Frames 0-1799 are heard (the encoder's last bucket), 1800 on are not.
  const std::string text = senseVoice.transcribe(frameSpeech({{3, 2}, {0, 1790}, {4, 4}, {0, 10}, {5, 3}, {0, 191}}));
  EXPECT_EQ(text, "hello world");
  EXPECT_NE(standardError.text().find("[Aurelo.SenseVoiceManager] Audio exceeds max length; truncating 2000 \u2192 "
                                      "1800 frames"),
            std::string::npos);
}

TEST_F(SenseVoiceManagerTest, MissingOutputsFailAndLeaveTheManagerUsable) {
  struct Row {
    FrameModelOptions options;
    std::string message;
  };
  const Row rows[] = {
      {{.preprocessorGivesFeatures = false}, "SenseVoice preprocessor produced no `features`"},
      {{.featureWidth = 80}, "SenseVoice preprocessor features must be [1, T, 560]"},
      {{.encoderGivesOutput = false}, "SenseVoice encoder produced no `ctc_logits`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const SenseVoiceManager senseVoice = manager(row.options);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        senseVoice.transcribe(frameSpeech({{3, 2}}));
        ADD_FAILURE() << "transcribed";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_EQ(error.message(), row.message);
      }
    }
  }
}

TEST_F(SenseVoiceManagerTest, LoadFetchesOnlyThePrecisionsEncoderAndUsesTheDefaultIds) {
  testing::FakeHub hub(tempHome);
  const fs::path published = tempHome.root() / "published";
  SenseVoiceModelBuilder::write(published, {});
  for (const auto& entry : fs::recursive_directory_iterator(published))
    if (entry.is_regular_file())
      hub.addFile(Repo(Repo::senseVoiceSmall).remotePath(), fs::relative(entry.path(), published).string(),
                  support::readText(entry.path()));
  ModelHub::setOfflineMode(false);
  const auto senseVoice = SenseVoiceManager::load(Precision::int8, nullptr);
  const fs::path cached = ModelHub::defaultModelsDirectory() / "sensevoice-small";
  EXPECT_TRUE(SenseVoiceModels::modelsExist(cached, Precision::int8));
  EXPECT_FALSE(fs::exists(cached / "SenseVoiceSmall.mlmodelc"));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(cached, Precision::fp32));
  // Language 0 and normalisation 15 give the tags <|auto|> and <|woitn|>, both removed.
  EXPECT_EQ(senseVoice->transcribe(frameSpeech({{6, 2}})), "\u597d");

  // Present now: no second fetch.
  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(SenseVoiceModels::download(Precision::int8, false, nullptr), cached);
  EXPECT_EQ(hub.server.requestCount(), requests);
}

TEST(SenseVoiceManager, TagsAreRemovedWhereTheyClose) {
  const std::pair<const char*, const char*> rows[] = {
      {"<|zh|><|NEUTRAL|>hello", "hello"},
      {"a<|x|>b<|y|>c", "abc"},
      {"<|open hello", "<|open hello"},
      {"<|a|b|>c", "<|a|b|>c"},
      {"<||>x", "x"},
      {"<|<|a|>", "<|"},
      {"", ""},
  };
  for (const auto& [text, kept] : rows) EXPECT_EQ(SenseVoiceManager::removingTags(text), kept) << text;
}

TEST(SenseVoiceConfig, BucketsAndPrecisions) {
  const std::pair<int, int> rows[] = {{0, 128}, {128, 128}, {129, 256}, {1024, 1024}, {1800, 1800}, {1801, 1800}};
  for (const auto& [frames, bucket] : rows) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
  EXPECT_EQ(senseVoicePrecisionFromRawValue("fp32"), Precision::fp32);
  EXPECT_FALSE(senseVoicePrecisionFromRawValue("FP32"));
  EXPECT_FALSE(senseVoicePrecisionFromRawValue("int4"));
}

}  // namespace
}  // namespace aurelo
