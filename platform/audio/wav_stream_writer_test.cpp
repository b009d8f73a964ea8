/*
 * Checks WavStreamWriter through the files it leaves on disk, each in a temporary directory.
 * Contents are read back with AudioFile, so the header must satisfy a separate reader and not just
 * match expected bytes. The cases cover reading while the writer is open, file permissions, sample
 * conversion and a failing create.
 */
#include "audio/wav_stream_writer.h"

#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "foundation/error.h"
#include "support/temp_home.h"

namespace audio {
namespace {

// Collects channel 0 only, so it suits mono files. Reads go on until one yields no frames, which
// marks the end.
std::vector<float> readAll(const std::filesystem::path& path) {
  AudioFile file(path);
  auto buffer = PCMBuffer::make(file.processingFormat(), 4096);
  std::vector<float> out;
  for (;;) {
    file.read(*buffer, 4096);
    if (buffer->frameLength() == 0) break;
    out.insert(out.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
  }
  return out;
}

TEST(WavStreamWriterTest, TheFileIsAValidWavAfterEveryAppend) {
  support::TempHome home;
  const auto path = home.root() / "take.wav";
  auto writer = WavStreamWriter::create(path, 16000, 1);
  EXPECT_EQ(std::filesystem::file_size(path), WavStreamWriter::kHeaderBytes);
  EXPECT_EQ(AudioFile(path).length(), 0);
  std::vector<float> block(1000, 0.25f);
  for (int i = 1; i <= 3; ++i) {
    writer.append(block.data(), block.size());
    // A reader looking now, without any close, sees every frame so far.
    AudioFile reader(path);
    EXPECT_EQ(reader.length(), 1000 * i);
    EXPECT_EQ(reader.processingFormat().sampleRate, 16000);
  }
  writer.close();
  // The second close must do nothing, and the append after it must throw without adding to the
  // file.
  writer.close();
  EXPECT_THROW(writer.append(block.data(), 1), foundation::PlatformError);
  // Three blocks of 1000 mono samples at 2 bytes each make the 6000.
  EXPECT_EQ(std::filesystem::file_size(path), WavStreamWriter::kHeaderBytes + 6000);
}

TEST(WavStreamWriterTest, ANewRecordingIsTheOwnersOnly) {
  support::TempHome home;
  const auto path = home.root() / "take.wav";
  WavStreamWriter::create(path, 16000, 1).close();
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WavStreamWriterTest, SamplesAreRoundedAndClipped) {
  support::TempHome home;
  const auto path = home.root() / "edges.wav";
  auto writer = WavStreamWriter::create(path, 8000, 1);
  // 0.5 scales to 16383.5, which rounds to the even 16384; the last value scales to 0.4 and
  // becomes 0.
  const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.5f, 1.0f / 32767.0f * 0.4f};
  writer.append(samples.data(), samples.size());
  writer.close();
  const auto back = readAll(path);
  ASSERT_EQ(back.size(), samples.size());
  // The writer scales by 32767 while the values read back are divided by 32768, so full scale
  // returns slightly below 1.
  const std::vector<float> expected = {0.0f, 32767 / 32768.0f, -32767 / 32768.0f, 32767 / 32768.0f,
                                       -32767 / 32768.0f, 16384 / 32768.0f, 0.0f};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(back[i], expected[i]) << "sample " << i;
}

TEST(WavStreamWriterTest, ACreateThatCannotWriteIsTheFileSystemsError) {
  support::TempHome home;
  support::writeText(home.root() / "plain", "");
  // "plain" is a regular file used here as a directory, so the open itself fails.
  EXPECT_THROW(WavStreamWriter::create(home.root() / "plain" / "x.wav", 16000, 1), foundation::PlatformError);
}

}  // namespace
}  // namespace audio
