/*
 * Checks the copying rules of the in-memory and disk-backed sample sources, and the life of the
 * temporary file behind the latter. Typically a case writes an audio file into the test's home
 * folder, converts it with AudioSourceFactory, then compares the samples, the file's name and
 * mode, or the error text. Numbered samples let a wrong offset show up as a wrong value. A
 * disk-backed source holds a lock on its file while it lives, so the sweeping case depends on
 * which source objects are still in scope.
 */
#include "aurelo/audio/audio_sample_source.h"

#include <sys/stat.h>

#include <unordered_map>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/audio/audio_test_support.h"
#include "foundation/paths.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// Each value equals its index, so a copied sample tells which offset it was read from;
// ramp(100)[95] is 95.
std::vector<float> ramp(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
  return out;
}

class AudioSampleSourceTest : public support::TempHomeTest {
 protected:
  // A disk-backed source over exactly `samples`, written as a 16 kHz file.
  DiskBackedAudioSampleSource diskSource(const std::vector<float>& samples) {
    // The sample count in the name keeps inputs of different lengths apart within one test.
    const fs::path path = tempHome.root() / ("src-" + std::to_string(samples.size()) + ".wav");
    // Mono float at the target rate needs neither mixing nor resampling, so tests can expect the
    // exact values and count.
    audio::writeAudioFile(path, samples, 1, 16000, audio::AudioFileType::wavFloat);
    return AudioSourceFactory().makeDiskBackedSource(path, 16000).source;
  }

  // Searches below the temporary directory at any depth for names with the sample file prefix. The
  // iterator throws when the folder does not exist, so an empty result means the folder was really
  // walked.
  std::vector<fs::path> temporaryFiles() {
    std::vector<fs::path> out;
    const fs::path folder = foundation::paths::temporaryDirectory();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("aurelo-streaming-", 0) == 0) out.push_back(entry.path());
    }
    return out;
  }
};

TEST_F(AudioSampleSourceTest, CopyRulesAreTheSameForBothSources) {
  const auto samples = ramp(100);
  const ArrayAudioSampleSource array(samples);
  const auto disk = diskSource(samples);
  ASSERT_EQ(disk.sampleCount(), 100);
  struct Row {
    std::ptrdiff_t offset, count;
    size_t copied;
    float first;  // value at destination[0] when something is copied
  };
  // The second row asks for 10 samples from 95 of 100 and gets the 5 values 95 to 99. A negative
  // offset does not shorten the copy: -5 with count 10 still yields 10 samples, 0 to 9.
  const Row rows[] = {
      {-5, 10, 10, 0}, {95, 10, 5, 95}, {100, 10, 0, 0}, {150, 10, 0, 0}, {10, 0, 0, 0}, {10, -3, 0, 0}, {0, 100, 100, 0},
  };
  for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                          static_cast<const AudioSampleSource*>(&disk)}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.offset) + "/" + std::to_string(row.count));
      // One slot more than requested catches a write past the end, and -1 occurs nowhere in the
      // ramp. The lower bound of 1 keeps the size valid for the row with count -3.
      std::vector<float> destination(std::max<std::ptrdiff_t>(row.count, 1) + 1, -1.0f);
      source->copySamples(destination.data(), row.offset, row.count);
      for (size_t i = 0; i < destination.size(); ++i) {
        if (i < row.copied) {
          EXPECT_EQ(destination[i], row.first + static_cast<float>(i));
        } else {
          EXPECT_EQ(destination[i], -1.0f) << "untouched at " << i;
        }
      }
    }
  }
  const ArrayAudioSampleSource empty({});
  float untouched = 7;
  empty.copySamples(&untouched, 0, 1);
  EXPECT_EQ(untouched, 7);
  disk.cleanup();
}

TEST_F(AudioSampleSourceTest, DiskBackedGivesTheSamplesOfTheInMemoryPath) {
  struct Row {
    int rate;
    unsigned channels;
  };
  for (const Row row : {Row{44100, 2}, Row{48000, 1}, Row{8000, 1}, Row{16000, 6}}) {
    SCOPED_TRACE(row.rate);
    const auto mono = testing::tone(523, row.rate, static_cast<size_t>(row.rate) * 5 / 2);
    const fs::path path = tempHome.root() / ("tone-" + std::to_string(row.rate) + ".flac");
    audio::writeAudioFile(path, testing::interleave(mono, row.channels), row.channels, row.rate,
                          audio::AudioFileType::flac16);
    const auto inMemory = AudioConverter().resampleAudioFile(path);
    const auto result = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    const auto& source = result.source;
    EXPECT_GE(result.loadDuration, 0);
    // The two paths may differ in length by one sample; 2.5 seconds come to about 40000 samples at
    // 16 kHz. The loop below therefore stops at the shorter length.
    ASSERT_NEAR(static_cast<double>(source.sampleCount()), static_cast<double>(inMemory.size()), 1.0);
    std::vector<float> read(static_cast<size_t>(source.sampleCount()));
    source.copySamples(read.data(), 0, source.sampleCount());
    double worst = 0;
    for (size_t i = 0; i < std::min(read.size(), inMemory.size()); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(read[i] - inMemory[i])));
    }
    EXPECT_LT(worst, 1e-4);
    // Raw 32-bit floats without a header take exactly 4 bytes a sample.
    EXPECT_EQ(fs::file_size(source.fileURL), static_cast<uintmax_t>(source.sampleCount()) * 4);
    source.cleanup();
  }
}

TEST_F(AudioSampleSourceTest, SampleFileIsPrivateNamedFreshlyAndRemovedByCleanup) {
  const auto first = diskSource(ramp(50));
  const auto second = diskSource(ramp(60));
  EXPECT_NE(first.fileURL, second.fileURL);
  const std::string name = first.fileURL.filename().string();
  EXPECT_EQ(name.rfind("aurelo-streaming-", 0), 0u);
  // 17 characters of prefix, 36 of UUID text and 4 of extension make 57.
  EXPECT_EQ(name.size(), std::string("aurelo-streaming-").size() + 36 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".raw");
  struct stat st {};
  ASSERT_EQ(::stat(first.fileURL.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(first.fileURL.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const DiskBackedAudioSampleSource copy = first;
  first.cleanup();
  EXPECT_FALSE(fs::exists(first.fileURL));
  first.cleanup();  // nothing visible happens
  // The mapping outlives the file while a copy holds it.
  float value = -1;
  copy.copySamples(&value, 49, 1);
  EXPECT_EQ(value, 49.0f);
  second.cleanup();
}

// A killed process leaves its sample file unlocked; a live source holds its
// own, whichever process made it.
TEST_F(AudioSampleSourceTest, OnlyAbandonedSampleFilesAreRemoved) {
  const auto live = diskSource(ramp(50));
  const fs::path folder = live.fileURL.parent_path();
  const fs::path abandoned = folder / "aurelo-streaming-0A1B2C3D-0000-4000-8000-00000000ABCD.raw";
  // Has the prefix and the extension but no UUID between them, so the sweep must leave it alone.
  const fs::path otherName = folder / "aurelo-streaming-notes.raw";
  // Plain writes leave no lock behind, which makes the first file look like one whose process has
  // died.
  for (const fs::path& path : {abandoned, otherName}) support::writeText(path, "1234");
  EXPECT_FALSE(AudioSourceFactory::isSampleFileName(otherName.filename().string()));

  AudioSourceFactory::removeAbandonedSampleFiles();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live.fileURL));
  EXPECT_TRUE(fs::exists(otherName));

  support::writeText(abandoned, "1234");  // the next source's making sweeps too
  const auto next = diskSource(ramp(10));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live.fileURL));
  live.cleanup();
  next.cleanup();
}

TEST_F(AudioSampleSourceTest, FailuresAreProcessingFailedAndLeaveNoFileBehind) {
  const fs::path junk = tempHome.root() / "junk.wav";
  support::writeText(junk, "definitely not audio");
  const fs::path missing = tempHome.root() / "missing.wav";
  for (const fs::path& path : {junk, missing}) {
    SCOPED_TRACE(path.string());
    try {
      AudioSourceFactory().makeDiskBackedSource(path, 16000);
      FAIL();
    } catch (const AudioSourceError& error) {
      EXPECT_EQ(error.description().rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u)
          << error.description();
      EXPECT_NE(error.description().find(path.string()), std::string::npos);
    }
  }
  // The temporary folder cannot be made: a plain file stands where it goes.
  const fs::path blocked = tempHome.root() / "blocked";
  support::writeText(blocked, "");
  tempHome.setEnv("TMPDIR", blocked.string());
  // The input is valid, so the blocked folder is what has to make this conversion fail.
  const fs::path good = tempHome.root() / "good.wav";
  audio::writeAudioFile(good, ramp(10), 1, 16000, audio::AudioFileType::wavFloat);
  try {
    AudioSourceFactory().makeDiskBackedSource(good, 16000);
    FAIL();
  } catch (const AudioSourceError& error) {
    EXPECT_EQ(error.description().rfind("Processing failed: Failed to create temporary audio buffer at " +
                                            blocked.string(), 0), 0u) << error.description();
  }
}

TEST_F(AudioSampleSourceTest, FailedConversionRemovesItsPartialFile) {
  // A header that promises far more FLAC frames than the bytes hold: the
  // decoder fails part-way, after samples were written.
  const fs::path path = tempHome.root() / "cut.flac";
  audio::writeAudioFile(path, testing::tone(440, 16000, 16000 * 20), 1, 16000, audio::AudioFileType::flac16);
  std::string bytes = support::readText(path);
  // XOR with a nonzero value changes each byte it touches, and the length stays the same. The
  // first half is left intact so that the header and the early frames still decode.
  for (size_t i = bytes.size() / 2; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  support::writeText(path, bytes);
  try {
    AudioSourceFactory().makeDiskBackedSource(path, 16000);
    FAIL() << "the damaged file converted";
  } catch (const AudioSourceError& error) {
    EXPECT_NE(error.description().find("Failed while reading audio: "), std::string::npos) << error.description();
    EXPECT_NE(error.description().find(path.string()), std::string::npos);
  }
  // No other source is made in this test, so a match could come from nothing but the failed
  // conversion.
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST(AudioSourceTest, CasesAreDistinctKeys) {
  // Works without a hash of its own because std::hash supports enumeration types.
  std::unordered_map<AudioSource, int> streams{{AudioSource::microphone, 1}, {AudioSource::system, 2}};
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[AudioSource::system], 2);
}

}  // namespace
}  // namespace aurelo
