/*
 * Runs voice cloning against encoder models that the fixture writes to disk and loads back. Their
 * output rows copy input samples, so a prompt can be compared value by value with the recording it
 * came from. Generated ramps cover the length limits, half precision and refusals, while two tests
 * clone real speech and are skipped when the clip or the speech program is not installed.
 * Extraction and the voice file format are tested without a model.
 */
#include "aurelo/tts/pocket/pocket_tts_voice_cloner.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/download/comma_locale_test_util.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "coreml/half.h"
#include "coreml/ml_model.h"
#include "support/child_process.h"
#include "support/pocket_tts_mimi_encoder_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::processingText;

namespace fs = std::filesystem;
using Cloner = PocketTtsVoiceCloner;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const fs::path kLibriVoxClip =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// Opening truncates, so an existing file ends up with exactly `count` zero bytes. The temporary
// stream closes at the end of the statement, which makes the size final before the caller reads
// the file.
void writeBytes(const fs::path& file, size_t count) {
  std::ofstream(file, std::ios::binary) << std::string(count, '\0');
}

class PocketTtsVoiceClonerTest : public support::TempHomeTest {
 protected:
  // `frames` sets how many conditioning rows the model returns, and `output` names the tensor that
  // holds them. Callers may write `*encoder()` inside a call, because the temporary pointer keeps
  // the model alive until the full expression ends.
  std::shared_ptr<coreml::MLModel> encoder(int frames = 125, bool float16 = false,
                                           const std::string& output = "conditioning") {
    // The folder name carries all three parameters, so different models built within one test do
    // not overwrite each other.
    const fs::path folder = tempHome.root() / ("mimi_encoder_" + std::to_string(frames) + (float16 ? "h" : "f") +
                                               output + ".mlmodelc");
    support::PocketTtsMimiEncoderBuilder::write(folder, frames, float16, output);
    return coreml::MLModel::load(folder);
  }

  // Frame i of the prompt must hold the first 1024 samples of the i-th
  // 1920-sample stretch of the (cut or padded) recording.
  static void expectPromptOf(const PocketTtsVoiceData& voice, const std::vector<float>& samples) {
    // The size has to be right before the loops index the prompt. A fatal failure leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(voice.audioPrompt.size(), size_t(voice.promptLength) * 1024);
    EXPECT_FALSE(voice.cacheSnapshot);
    for (int64_t i = 0; i < voice.promptLength; ++i)
      for (int64_t j = 0; j < 1024; j += 37) {
        // Indexes past the recording expect padding zeros. With 24000 samples, frame 12 starts at
        // 23040, so j = 925 still reads a sample (23965) while j = 962 lands on 24002 and must be
        // 0.
        const size_t at = size_t(i * 1920 + j);
        const float expected = at < samples.size() && at < 240000 ? samples[at] : 0.0f;
        ASSERT_EQ(voice.audioPrompt[size_t(i * 1024 + j)], expected) << "frame " << i << " value " << j;
      }
  }
};

// Values run from -0.5 to just below 0.5 in steps of 1/4096, which floats hold exactly. The period
// of 4096 is no multiple of 1920, so neighbouring frames start at different values and a shifted
// frame shows up.
std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  for (size_t k = 0; k < count; ++k) samples[k] = float(k % 4096) / 4096.0f - 0.5f;
  return samples;
}

TEST_F(PocketTtsVoiceClonerTest, KeepsTheFramesThatCoverTheRecording) {
  struct Row {
    size_t samples;
    int encoderFrames;
    int64_t kept;
  };
  // Kept frames are the smaller of the rounded-up frame count and the encoder's rows: 48000
  // samples need 25 frames, but an encoder with 10 rows leaves 10.
  const Row rows[] = {
      {24000, 125, 13},   // exactly one second: ceil(24000 / 1920)
      {24001, 125, 13},
      {48000, 10, 10},    // capped at what the encoder returns
      {288000, 125, 125}, // twelve seconds are cut to ten
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.samples);
    const auto samples = ramp(row.samples);
    const auto voice = Cloner::cloneVoice(samples, *encoder(row.encoderFrames));
    EXPECT_EQ(voice.promptLength, row.kept);
    expectPromptOf(voice, samples);
  }
}

TEST_F(PocketTtsVoiceClonerTest, RefusesTooShortRecordingsAndAMissingOutput) {
  const auto model = encoder();
  // 23999 samples last 0.99996 s, which prints as 1.00 yet is refused: the limit applies to the
  // unrounded length.
  EXPECT_EQ(processingText([&] { Cloner::cloneVoice(ramp(23999), *model); }),
            "Audio too short for voice cloning: 1.00s (minimum 1.0s required)");
  // The vector type is spelled out because a bare {} could also mean an empty path, making the
  // overload ambiguous.
  EXPECT_EQ(processingText([&] { Cloner::cloneVoice(std::vector<float>{}, *model); }),
            "Audio too short for voice cloning: 0.00s (minimum 1.0s required)");
  // One full second passes the length check, so the differently named output is what fails here.
  EXPECT_EQ(processingText([&] { Cloner::cloneVoice(ramp(24000), *encoder(125, false, "embeddings")); }),
            "Failed to get conditioning output from encoder");
}

// A toolkit's setlocale may make "," the decimal mark; the text keeps ".".
TEST_F(PocketTtsVoiceClonerTest, TheDurationReadsTheSameInAnyLocale) {
  const auto model = encoder();
  const testing::CommaNumericLocale comma(tempHome);
  // Without an active comma locale the check below would pass and prove nothing.
  ASSERT_TRUE(comma.active());
  EXPECT_EQ(processingText([&] { Cloner::cloneVoice(ramp(12000), *model); }),
            "Audio too short for voice cloning: 0.50s (minimum 1.0s required)");
}

// One sample that is not a number would become part of the voice and spoil
// every sentence spoken with it.
TEST_F(PocketTtsVoiceClonerTest, RefusesARecordingWithSamplesThatAreNotNumbers) {
  const auto model = encoder();
  for (const float bad : {std::nanf(""), INFINITY}) {
    SCOPED_TRACE(bad);
    auto samples = ramp(48000);
    samples[1000] = bad;
    EXPECT_EQ(processingText([&] { Cloner::cloneVoice(samples, *model); }),
              "audio holds samples that are not finite numbers or are out of range");
  }
}

TEST_F(PocketTtsVoiceClonerTest, HalfPrecisionOutputIsWidened) {
  // 50000 samples round up to 27 frames. The last value read below is sample 26 * 1920 + 5 =
  // 49925, still inside the recording, so no padding is involved.
  const auto samples = ramp(50000);
  const auto voice = Cloner::cloneVoice(samples, *encoder(125, true));
  ASSERT_EQ(voice.promptLength, 27);
  for (int64_t i = 0; i < voice.promptLength; ++i)
    EXPECT_EQ(voice.audioPrompt[size_t(i * 1024 + 5)], coreml::roundToHalf(samples[size_t(i * 1920 + 5)]));
}

TEST_F(PocketTtsVoiceClonerTest, StridedHalfConditioningReadsLikeContiguousFloats) {
  const int64_t frames = 3, width = 4;
  MLMultiArray contiguous({1, frames, width}, MLMultiArrayDataType::float32);
  // Frames 16 elements apart, elements 2 apart, in float16.
  std::vector<uint16_t> storage(size_t(frames * 16), 0);
  // This array is a view of `storage`, which is filled only afterwards and must outlive it. Value
  // j of frame i sits at i * 16 + j * 2, so the last one used is element 38 of 48.
  MLMultiArray strided(storage.data(), {1, frames, width}, MLMultiArrayDataType::float16, {frames * 16, 16, 2});
  for (int64_t i = 0; i < frames; ++i)
    for (int64_t j = 0; j < width; ++j) {
      // Quarters up to 2.75 are exact in float16, so both layouts can be compared for equality.
      const float value = float(i) + float(j) / 4;
      contiguous.setValue(i * width + j, value);
      storage[size_t(i * 16 + j * 2)] = coreml::floatToHalf(value);
    }
  // Asking for 2 of the 3 frames also shows that the surplus frame is left out.
  const auto expected = Cloner::extractConditioning(contiguous, 2, width);
  EXPECT_EQ(Cloner::extractConditioning(strided, 2, width), expected);
  EXPECT_EQ(expected, (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1, 1.25f, 1.5f, 1.75f}));
  EXPECT_THROW(Cloner::extractConditioning(strided, frames + 1, width), PocketTTSError);
  // Frames are read from batch item 0; an output without one holds nothing.
  const MLMultiArray noBatch({0, frames, width}, MLMultiArrayDataType::float32);
  EXPECT_EQ(processingText([&] { Cloner::extractConditioning(noBatch, 2, width); }),
            "Conditioning extraction mismatch: got 0, expected 8");
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndTheirSizeIsChecked) {
  PocketTtsVoiceData voice{ramp(3 * 1024), 3, std::nullopt};
  // A tiny negative value survives only if the file keeps full float32 bits; float16 would flush
  // it to zero.
  voice.audioPrompt[7] = -1e-30f;
  const fs::path file = tempHome.root() / "cloned.bin";
  writeBytes(file, 99);  // an old file is replaced
  Cloner::saveVoice(voice, file);
  EXPECT_EQ(fs::file_size(file), 3u * 4096);
  const auto loaded = Cloner::loadVoice(file);
  EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
  EXPECT_EQ(loaded.promptLength, 3);
  EXPECT_FALSE(loaded.cacheSnapshot);

  struct Row {
    size_t bytes;
    int64_t frames;  // 0: refused
    const char* message;
  };
  // Whole floats are counted first: 4097 bytes give 1024 values, one row, while 4100 give 1025 and
  // fit no row. Zero bytes are refused although 0 is divisible by 1024.
  const Row rows[] = {
      {125 * 4096, 125, ""},
      {4097, 1, ""},  // the stray byte is ignored
      {126 * 4096, 0, "Voice file too large: 126 frames (max 125)"},
      {4100, 0, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
      {0, 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    writeBytes(file, row.bytes);
    if (row.frames) {
      EXPECT_EQ(Cloner::loadVoice(file).promptLength, row.frames);
    } else {
      EXPECT_EQ(processingText([&] { Cloner::loadVoice(file); }), row.message);
    }
  }
}

TEST_F(PocketTtsVoiceClonerTest, ClonesALibriVoxRecording) {
  if (!fs::exists(kLibriVoxClip)) GTEST_SKIP() << "no LibriVox clip (Debian's pocketsphinx-testdata)";
  const auto samples = Cloner::loadAudio(kLibriVoxClip);
  // 47,840 samples at 16 kHz: 2.99 s, resampled to 24 kHz.
  EXPECT_NEAR(double(samples.size()), 71760, 2);
  const auto voice = Cloner::cloneVoice(kLibriVoxClip, *encoder());
  // Adding 1919 before the integer division rounds up: 71760 samples give 38 frames, the last one
  // partly padding.
  EXPECT_EQ(voice.promptLength, int64_t((samples.size() + 1919) / 1920));
  expectPromptOf(voice, samples);
  // A silent decode would satisfy the comparison above with zeros on both sides, so the prompt
  // must also carry some signal.
  double energy = 0;
  for (float v : voice.audioPrompt) energy += double(v) * v;
  EXPECT_GT(energy, 0);
}

TEST_F(PocketTtsVoiceClonerTest, ClonesSpeechSpokenByEspeak) {
  const fs::path wav = tempHome.root() / "spoken.wav";
  const fs::path espeak = "/usr/bin/espeak-ng";
  if (!fs::exists(espeak)) GTEST_SKIP() << "no espeak-ng";
  support::Child child({"espeak-ng", "-w", wav.string(), "a voice to clone, spoken for a few seconds"}, {}, espeak);
  // Waiting for the program to exit ensures that the file is finished before it is read.
  if (child.wait().exitStatus != 0) GTEST_SKIP() << "espeak-ng did not run";
  const auto samples = AudioConverter(24000, false).resampleAudioFile(wav);
  // A sentence shorter than a second would be refused by cloneVoice, so the length is settled
  // first.
  ASSERT_GT(samples.size(), 24000u);
  const auto voice = Cloner::cloneVoice(wav, *encoder());
  EXPECT_EQ(voice.promptLength, std::min<int64_t>(125, int64_t((samples.size() + 1919) / 1920)));
  expectPromptOf(voice, samples);
}

TEST_F(PocketTtsVoiceClonerTest, AudioThatCannotBeReadIsReportedAsALoadFailure) {
  const fs::path empty = tempHome.root() / "empty.wav", missing = tempHome.root() / "missing.wav";
  writeBytes(empty, 0);
  // One file exists but has no bytes, the other was never created. Only the prefix is compared,
  // since the rest comes from the underlying error.
  for (const auto& file : {empty, missing}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(processingText([&] { Cloner::loadAudio(file); }).starts_with("Failed to load audio file: "));
    EXPECT_TRUE(processingText([&] { Cloner::cloneVoice(file, *encoder()); }).starts_with("Failed to load audio file: "));
  }
}

}  // namespace
}  // namespace aurelo
