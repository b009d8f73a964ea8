#include "stenor/runtimes/llama_speech_chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/audio_file.h"
#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

uint32_t read32(const LlamaSpeechChunker::Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
int16_t sample16(const LlamaSpeechChunker::Bytes& b, size_t index) {
  return static_cast<int16_t>(b[44 + 2 * index] | (b[45 + 2 * index] << 8));
}

TEST(LlamaSpeechChunker, WavHeaderAndSampleConversion) {
  const std::vector<std::vector<float>> samples = {{1.5f, 1.0f, 0.5f, -2.0f, std::nanf("")}};
  const auto bytes = LlamaSpeechChunker::wav(samples, 1, 16000, 0, 5);
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(read32(bytes, 4), 10u + 36u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(read32(bytes, 24), 16000u);
  EXPECT_EQ(read32(bytes, 28), 32000u);
  EXPECT_EQ(read32(bytes, 40), 10u);
  const int16_t expected[] = {32767, 32767, 16383, -32767, 32767};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample16(bytes, i), expected[i]) << i;

  const auto stereo = LlamaSpeechChunker::wav({{0.0f, 0.0f}, {0.0f, 0.0f}}, 2, 44100, 0, 2);
  EXPECT_EQ(read32(stereo, 28), 176400u);
  EXPECT_EQ(stereo[32], 4);
}

TEST(LlamaSpeechChunker, CutsAfterTheQuietestWindowBetweenSixtyAndNinetySeconds) {
  const size_t window = 320;
  const double rate = 16000;
  // 90 s fits in one chunk.
  EXPECT_EQ(LlamaSpeechChunker::boundaries(std::vector<float>(4500, 1.0f), window, rate, 4500 * window),
            (std::vector<size_t>{0, 4500 * window}));
  // 150 s with a quiet window at 70 s.
  std::vector<float> energies(7500, 1.0f);
  energies[3500] = 0.0f;
  EXPECT_EQ(LlamaSpeechChunker::boundaries(energies, window, rate, 7500 * window),
            (std::vector<size_t>{0, 3501 * window, 7500 * window}));
  // Constant energy: the last candidate (the window ending at 90 s) wins.
  EXPECT_EQ(LlamaSpeechChunker::boundaries(std::vector<float>(7500, 1.0f), window, rate, 7500 * window),
            (std::vector<size_t>{0, 4500 * window, 7500 * window}));
}

TEST(LlamaSpeechChunker, ReadsAFileAtItsOwnRateAndChannels) {
  support::TempHome home;
  const fs::path path = home.root() / "stereo.wav";
  std::vector<float> interleaved(44100 * 2 * 2);
  for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
  audio::writeAudioFile(path, interleaved, 2, 44100, audio::AudioFileType::wavFloat);
  const auto chunks = LlamaSpeechChunker::chunks(path);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(read32(chunks[0], 24), 44100u);
  EXPECT_EQ(chunks[0][22], 2);
  EXPECT_EQ(read32(chunks[0], 40), 44100u * 2 * 2 * 2);

  const fs::path empty = home.root() / "empty.wav";
  audio::writeAudioFile(empty, {}, 1, 16000, audio::AudioFileType::wav16);
  EXPECT_THROW(LlamaSpeechChunker::chunks(empty), SpikeError);
  EXPECT_THROW(LlamaSpeechChunker::chunks(home.root() / "missing.wav"), foundation::PlatformError);
}

}  // namespace
}  // namespace stenor
