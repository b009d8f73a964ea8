/*
 * Checks the converter and the WAV writer by feeding them signals whose outcome can be worked out
 * beforehand. The file tests write audio into a temporary directory and convert it by path, while
 * the others pass buffers, plain arrays or sample buffers straight in. Where a resampling filter
 * is involved, the checks are on length, dominant frequency and RMS level within a tolerance;
 * where samples are copied or interpolated by hand, exact or nearly exact values are compared.
 * Error cases check the exception's type, case or text, and the WAV image is examined byte by byte
 * and then read back through the file reader.
 */
#include "aurelo/audio/audio_converter.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "audio/resampler.h"
#include "aurelo/audio/audio_test_support.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using audio::AudioFormat;
using audio::PCMBuffer;
using testing::dominantFrequency;
using testing::rms;
using testing::tone;

class AudioConverterFileTest : public support::TempHomeTest {};

TEST_F(AudioConverterFileTest, ConvertsFilesOfEveryRateAndChannelCount) {
  struct Row {
    int rate;
    unsigned channels;
    audio::AudioFileType type;
  };
  const Row rows[] = {
      {8000, 1, audio::AudioFileType::wav16},      {22050, 1, audio::AudioFileType::flac16},
      {44100, 2, audio::AudioFileType::wav16},     {48000, 2, audio::AudioFileType::wavFloat},
      {48000, 6, audio::AudioFileType::wavFloat},  {44100, 1, audio::AudioFileType::aiff16},
  };
  const AudioConverter converter;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " ch");
    // Multiplying before halving keeps the count whole: 22,050 Hz gives 33,075 frames. As each row
    // lasts 1.5 s, each comes to about 24,000 output samples.
    const size_t frames = static_cast<size_t>(row.rate) * 3 / 2;  // 1.5 s: several read chunks
    const auto mono = tone(440, row.rate, frames);
    // Rate and channel count together are unique in the table, so no row overwrites another's
    // file. The name has no extension, so the format cannot be told from the path.
    const fs::path path = tempHome.root() / ("in-" + std::to_string(row.rate) + "-" + std::to_string(row.channels));
    audio::writeAudioFile(path, testing::interleave(mono, row.channels), row.channels, row.rate, row.type);
    const auto out = converter.resampleAudioFile(path);
    EXPECT_NEAR(static_cast<double>(out.size()), std::ceil(frames * 16000.0 / row.rate), 1.0);
    EXPECT_NEAR(dominantFrequency(out, 16000), 440, 3);
    // Channel c holds (c + 1) / channels of the tone: the average is (channels + 1) / (2 channels).
    const double level = (row.channels + 1.0) / (2.0 * row.channels);
    // For two channels the level is 3/4 and for six it is 7/12, so taking the first channel alone
    // or summing the channels would miss the expected RMS.
    EXPECT_NEAR(rms(out), rms(mono) * level, 0.01);
  }
}

TEST_F(AudioConverterFileTest, SilenceStaysSilent) {
  const fs::path path = tempHome.root() / "silence.wav";
  // The samples are interleaved, so 48000 * 2 values are 48,000 stereo frames, one second, which
  // becomes 16,000 mono samples.
  audio::writeAudioFile(path, std::vector<float>(48000 * 2, 0.0f), 2, 48000, audio::AudioFileType::wav16);
  const auto out = AudioConverter().resampleAudioFile(path);
  EXPECT_EQ(out.size(), 16000u);
  float peak = 0;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  // The comparison is exact on purpose: even a tiny offset or added noise in decoding, averaging
  // or filtering would fail it.
  EXPECT_EQ(peak, 0.0f);
}

TEST_F(AudioConverterFileTest, SixteenKilohertzMonoPassesThroughAsDecoded) {
  const auto samples = tone(250, 16000, 20000);
  const fs::path path = tempHome.root() / "plain.wav";
  // Float storage keeps the samples bit for bit, which the exact comparison below depends on;
  // 16-bit storage would round them.
  audio::writeAudioFile(path, samples, 1, 16000, audio::AudioFileType::wavFloat);
  EXPECT_EQ(AudioConverter().resampleAudioFileAtPath(path.string()), samples);
}

TEST_F(AudioConverterFileTest, EmptyAudioGivesNothingAndBadFilesGiveTheReadersError) {
  const fs::path empty = tempHome.root() / "empty.wav";
  // A well-formed file with no frames is not an error, and its result is an empty array.
  audio::writeAudioFile(empty, {}, 1, 44100, audio::AudioFileType::wav16);
  EXPECT_TRUE(AudioConverter().resampleAudioFile(empty).empty());

  const fs::path missing = tempHome.root() / "missing.wav";
  try {
    AudioConverter().resampleAudioFile(missing);
    FAIL();
  } catch (const foundation::PlatformError& error) {
    EXPECT_NE(error.description().find(missing.string()), std::string::npos);
  }
  const fs::path junk = tempHome.root() / "junk.wav";
  // The markers are right but the fields are not: after "fmt " the bytes "noth" stand where the
  // chunk size belongs. A reader that looked at the markers alone would accept this.
  support::writeText(junk, "RIFF....WAVEfmt nothing useful");
  EXPECT_THROW(AudioConverter().resampleAudioFile(junk), foundation::PlatformError);
}

TEST_F(AudioConverterFileTest, SpeechFromEspeakKeepsItsLengthAndEnergy) {
  const fs::path path = tempHome.root() / "speech.wav";
  // The single quotes make the path and the phrase one shell argument each.
  const std::string command = "espeak-ng -w '" + path.string() + "' 'the quick brown fox jumps over the lazy dog'";
  const int status = std::system(command.c_str());
  // The result of system() is a wait status, so WEXITSTATUS means something only after WIFEXITED
  // holds. A machine without the tool makes the shell exit with a non-zero code, and the test is
  // skipped, not failed.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "espeak-ng did not run";
  audio::AudioFile file(path);
  // The speech tool picks the file's rate, so rate and length are read from the file to work out
  // the expected size.
  const double rate = file.processingFormat().sampleRate;
  const auto frames = static_cast<double>(file.length());
  const auto out = AudioConverter().resampleAudioFile(path);
  EXPECT_NEAR(static_cast<double>(out.size()), std::ceil(frames * 16000 / rate), 1.0);
  EXPECT_GT(out.size(), 16000u);  // well over a second of speech
  EXPECT_GT(rms(out), 0.02);
  float peak = 0;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  // Resampling may overshoot the source's peaks a little, hence a limit slightly above full scale.
  EXPECT_LE(peak, 1.05f);
}

// Builds a non-interleaved float buffer with one inner vector per channel. The frame count comes
// from the first channel, so there must be at least one, and no other may be longer or the copy
// would run past the capacity.
PCMBuffer planar(double rate, const std::vector<std::vector<float>>& channels) {
  const auto frames = static_cast<uint32_t>(channels[0].size());
  auto buffer = PCMBuffer::make({rate, static_cast<uint32_t>(channels.size()), audio::CommonFormat::float32, false},
                                frames);
  for (uint32_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData(c));
  // Capacity and valid length are separate: make() reserves the frames, and this call declares
  // them filled.
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

TEST(AudioConverterTest, BufferInTargetFormatIsCopiedWithoutConverter) {
  const AudioConverter converter;
  const auto samples = tone(300, 16000, 1000);
  const PCMBuffer buffer = planar(16000, {samples});
  EXPECT_TRUE(converter.isTargetFormat(buffer.format()));
  // Exact equality shows that no filter touched the samples.
  EXPECT_EQ(converter.resampleBuffer(buffer), samples);
  // Through the sample-buffer path the same audio is converted (the filter
  // changes it slightly) but keeps its length.
  const auto sample = audio::SampleBuffer::fromFloats(AudioFormat::float32Mono(16000), samples);
  const auto converted = converter.resampleSampleBuffer(sample);
  // This must stop the test on a mismatch, because the loop below indexes both arrays by the same
  // i.
  ASSERT_EQ(converted.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i += 50) EXPECT_NEAR(converted[i], samples[i], 1e-3);
}

TEST(AudioConverterTest, StereoBufferIsAveragedAndResampled) {
  // With the right channel silent, averaging halves the left one. A sum, or the left channel
  // alone, would come out at twice the RMS expected below.
  const auto left = tone(500, 44100, 44100, 0.8f);
  const std::vector<float> right(44100, 0.0f);
  const auto out = AudioConverter().resampleBuffer(planar(44100, {left, right}));
  EXPECT_NEAR(static_cast<double>(out.size()), 16000, 1);
  EXPECT_NEAR(dominantFrequency(out, 16000), 500, 2);
  EXPECT_NEAR(rms(out), rms(left) / 2, 0.01);
}

TEST(AudioConverterTest, ManualPathForMoreThanTwoChannels) {
  const AudioConverter converter;
  // Six channels at 48 kHz: output i is the channel average at 3i.
  std::vector<std::vector<float>> six(6, std::vector<float>(30));
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < 30; ++i) six[c][i] = static_cast<float>(i) + static_cast<float>(c) * 0.1f;
  }
  // Thirty frames at a ratio of 3 give ten outputs. The channel offsets 0 to 0.5 average 0.25, so
  // output 1 is read at frame 3 and equals 3.25.
  const auto out = converter.resampleBuffer(planar(48000, six));
  ASSERT_EQ(out.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(out[i], 3.0f * i + 0.25f, 1e-5) << i;
  // Two frames at a ratio of 3 make less than one whole output sample, and the count is rounded
  // down to none.
  EXPECT_TRUE(converter.resampleBuffer(planar(48000, std::vector<std::vector<float>>(6, {1, 2}))).empty());

  // Four channels at 8 kHz: ratio 0.5, twice the samples, the tail holds.
  const std::vector<std::vector<float>> four(4, {0, 2, 4});
  // The read positions are 0, 0.5, 1, 1.5, 2 and 2.5. Position 0.5 lies between 0 and 2 and gives
  // 1; position 2.5 has no right-hand neighbour, so the last value 4 is repeated.
  const auto up = converter.resampleBuffer(planar(8000, four));
  EXPECT_EQ(up, (std::vector<float>{0, 1, 2, 3, 4, 4}));

  // Interleaved float sources are split by their stride.
  auto interleaved = PCMBuffer::make({48000, 3, audio::CommonFormat::float32, true}, 3);
  const float values[] = {3, 6, 9, 0, 0, 0, 0, 0, 0};
  // In an interleaved buffer the pointer for channel 0 is the start of the whole block, so all
  // nine values go through it.
  std::copy(std::begin(values), std::end(values), interleaved->floatChannelData(0));
  interleaved->setFrameLength(3);
  // Three frames shrink to one output, taken at frame 0, where the channels 3, 6 and 9 average 6.
  EXPECT_EQ(converter.resampleBuffer(*interleaved), (std::vector<float>{6}));

  // Sixteen-bit sources of many channels have no float data to average.
  auto ints = PCMBuffer::make({48000, 4, audio::CommonFormat::int16, true}, 4);
  ints->setFrameLength(4);
  try {
    converter.resampleBuffer(*ints);
    FAIL();
  } catch (const AudioConverterError& error) {
    EXPECT_EQ(error.description(), "Failed to create conversion buffer");
  }
}

TEST(AudioConverterTest, ArraysKeepTheirRateRules) {
  const AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const std::vector<float> samples{0.1f, 0.2f, 0.3f};
  // At equal rates the array comes back unchanged, with no filtering.
  EXPECT_EQ(converter.resample(samples, 16000), samples);
  const auto up = AudioConverter(24000, false).resample(tone(440, 16000, 16000), 16000);
  EXPECT_NEAR(static_cast<double>(up.size()), 24000, 1);
  EXPECT_NEAR(dominantFrequency(up, 24000), 440, 2);
}

// Rates no audio is taken at are refused before the resampler sees them:
// soxr's filter design never ends at 1e20 Hz and takes minutes at 0.1 Hz.
TEST(AudioConverterTest, RatesOutsideTheAudioRangeAreNoSourceFormat) {
  const AudioConverter converter;
  const std::vector<float> samples = tone(440, 8000, 800);
  struct Row {
    double rate;
    bool accepted;
  };
  // Both ends of the range count as inside it: 1,000 and 1,536,000 Hz are accepted, 999 and
  // 1,536,001 are not. NaN needs its own row because each ordered comparison with it is false, so
  // a test for "too low or too high" would let it through.
  const Row rows[] = {{0.0, false},
                      {-16000.0, false},
                      {0.1, false},
                      {999.0, false},
                      {1000.0, true},
                      {8000.0, true},
                      {1536000.0, true},
                      {1536001.0, false},
                      {1e20, false},
                      {1e300, false},
                      {std::numeric_limits<double>::infinity(), false},
                      {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    if (row.accepted) {
      // Even at 1,536,000 Hz the 800 input samples make about eight outputs, so an accepted rate
      // cannot give an empty result merely through shortness.
      EXPECT_FALSE(converter.resample(samples, row.rate).empty());
      continue;
    }
    try {
      converter.resample(samples, row.rate);
      // Unlike FAIL, this records the failure and lets the remaining rows run.
      ADD_FAILURE() << "accepted";
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateSourceFormat);
    }
  }
  // A buffer of another rate takes the same check on its way in.
  const auto sampleBuffer = audio::SampleBuffer::fromFloats(AudioFormat::float32Mono(1e20), samples);
  EXPECT_THROW(converter.resampleSampleBuffer(sampleBuffer), AudioConverterError);
  // The resampler refuses such rates by itself too, with a null result instead of an exception,
  // and it checks the target rate as well as the source rate.
  EXPECT_EQ(audio::Resampler::make(1e20, 16000, 1, audio::ResamplerQuality::high), nullptr);
  EXPECT_EQ(audio::Resampler::make(16000, 0.5, 1, audio::ResamplerQuality::high), nullptr);
  EXPECT_NE(audio::Resampler::make(48000, 16000, 2, audio::ResamplerQuality::high), nullptr);
}

TEST(AudioConverterTest, SampleBufferFailuresHaveTheirTexts) {
  const AudioConverter converter;
  // Ten frames of four bytes match the 40 bytes given, so the absent format is the only fault.
  const audio::SampleBuffer noFormat(std::nullopt, 10, std::vector<uint8_t>(40));
  const auto good = audio::SampleBuffer::fromFloats(AudioFormat::float32Mono(16000), {0, 0, 0, 0});
  // A hundred mono float frames need 400 bytes and only 8 are there, so the copy is what fails.
  const audio::SampleBuffer shortData(good.formatDescription(), 100, std::vector<uint8_t>(8));
  audio::StreamDescription odd = *good.formatDescription();
  // Only the bit depth is changed; four frames still have their 16 bytes, which leaves the format
  // as the cause.
  odd.bitsPerChannel = 8;
  const audio::SampleBuffer badFormat(odd, 4, std::vector<uint8_t>(16));
  struct Row {
    const audio::SampleBuffer* buffer;
    const char* description;
  };
  const Row rows[] = {
      {&noFormat, "Sample buffer is missing a valid audio format description."},
      {&shortData, "Failed to copy samples from CMSampleBuffer (status: -50)"},
      {&badFormat, "Failed to create a source audio format description for CMSampleBuffer."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    try {
      converter.resampleSampleBuffer(*row.buffer);
      FAIL();
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.description(), row.description);
    }
  }
  EXPECT_EQ(AudioConverterError::conversionFailed(std::nullopt).description(),
            "Audio conversion failed: Unknown error");
  EXPECT_EQ(AudioConverterError::of(AudioConverterError::Case::failedToCreateConverter).description(),
            "Failed to create audio converter");
}

// Reads the samples behind the 44-byte header, low byte first. The cast restores the sign: bytes
// 0x01 and 0x80 form 0x8001, which becomes -32767.
std::vector<int16_t> wavSamples(const std::vector<uint8_t>& image) {
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < image.size(); i += 2) {
    out.push_back(static_cast<int16_t>(image[i] | (image[i + 1] << 8)));
  }
  return out;
}

// Reads a little-endian 32-bit field; at + 3 must lie inside the image. The top byte is widened to
// unsigned first, since shifting a value of 128 or more by 24 would reach the sign bit of an int.
uint32_t field32(const std::vector<uint8_t>& image, size_t at) {
  return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (static_cast<uint32_t>(image[at + 3]) << 24);
}

TEST(AudioWAVTest, SamplesAndHeader) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    std::vector<float> samples;
    bool normalize;
    std::vector<int16_t> expected;
  };
  // Samples are limited to ±1, multiplied by 32,767 and cut toward zero: 0.5 gives 16383.5 and is
  // stored as 16383. Normalizing divides by the peak first, so 0.25 beside a peak of 0.5 is also
  // 16383. All-zero input has no peak to divide by and must stay zero.
  const Row rows[] = {
      {{0.5f, -1.0f, 2.0f, -3.0f}, false, {16383, -32767, 32767, -32767}},
      {{0.25f, -0.5f}, true, {16383, -32767}},
      {{0, 0}, true, {0, 0}},
      {{}, true, {}},
      // NaN is silence and no part of the peak.
      {{nan, 0.5f}, false, {0, 16383}},
      {{nan, 0.25f}, true, {0, 32767}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.samples.size());
    const auto image = AudioWAV::data(row.samples, 16000, row.normalize);
    // The header fields are read without bounds checks below, so a wrong size has to end the test
    // here.
    ASSERT_EQ(image.size(), 44 + 2 * row.samples.size());
    EXPECT_EQ(wavSamples(image), row.expected);
    // The RIFF size leaves out the first eight bytes of the image: 44 - 8 = 36, plus two bytes per
    // sample.
    EXPECT_EQ(field32(image, 4), 36 + 2 * row.samples.size());
    EXPECT_EQ(field32(image, 40), 2 * row.samples.size());
  }
  const auto image = AudioWAV::data({}, 16000, false);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(image.begin() + 36, image.begin() + 40), "data");
  EXPECT_EQ(field32(image, 16), 16u);
  EXPECT_EQ(image[20] | (image[21] << 8), 1);
  EXPECT_EQ(image[22] | (image[23] << 8), 1);
  EXPECT_EQ(field32(image, 24), 16000u);
  // Bytes per second: 16,000 samples of two bytes each.
  EXPECT_EQ(field32(image, 28), 32000u);
  EXPECT_EQ(image[32] | (image[33] << 8), 2);
  EXPECT_EQ(image[34] | (image[35] << 8), 16);
  // A fractional rate is cut to a whole number, not rounded: 22050.7 is stored as 22050.
  EXPECT_EQ(field32(AudioWAV::data({}, 22050.7, false), 24), 22050u);
}

TEST_F(AudioConverterFileTest, WAVImageReadsBackThroughTheFileReader) {
  const auto samples = tone(440, 16000, 1600);
  const auto image = AudioWAV::data(samples, 16000, false);
  const fs::path path = tempHome.root() / "written.wav";
  // Building the string from two iterators keeps the zero bytes, at which a C string would end.
  support::writeText(path, std::string(image.begin(), image.end()));
  const auto back = AudioConverter().resampleAudioFile(path);
  ASSERT_EQ(back.size(), samples.size());
  // Cutting to 16 bits costs less than one step of 1/32,767, about 0.00003, which leaves room
  // within the tolerance.
  for (size_t i = 0; i < samples.size(); i += 7) EXPECT_NEAR(back[i], samples[i], 1e-4);
}

}  // namespace
}  // namespace aurelo
