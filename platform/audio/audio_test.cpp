/*
 * Checks audio files, resampling, format conversion and sample buffers from the outside. Most
 * cases start from a generated sine tone, because its length, level and frequency can still be
 * measured after a codec or filter has changed the individual samples. The file tests write under
 * a temporary home, open the result with AudioFile and drain it through readAll, which starts at
 * the file's current position, so a second full pass needs a rewind first. The converter and
 * sample buffer tests use a few hand-picked values instead, whose results can be worked out
 * exactly.
 */
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "audio/converter.h"
#include "audio/pcm_buffer.h"
#include "audio/resampler.h"
#include "audio/sample_buffer.h"
#include "foundation/error.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using audio::AudioFile;
using audio::AudioFileType;
using audio::AudioFormat;
using audio::PCMBuffer;

// Mono samples of a sine that starts at phase zero, so out[0] is 0. Frames divided by rate gives
// the duration: 48000 frames at 48000 Hz are one second.
std::vector<float> tone(double frequency, double rate, size_t frames, float amplitude = 0.5f) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * i / rate));
  return out;
}

// The frequency of a pure tone from its zero crossings.
double dominantFrequency(const std::vector<float>& samples, double rate) {
  // Zero counts as positive, so a sample that lands exactly on zero cannot be counted as two
  // crossings on its way up or down.
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // A sine crosses zero twice per cycle: about 880 crossings in one second give 880 / 2 / 1 = 440
  // Hz. Silent padding adds time but no crossings and so lowers the result.
  return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

// A full sine of amplitude 0.5 gives 0.5 / sqrt(2), about 0.354. Empty input gives 0 instead of
// dividing by zero, so a check for a minimum level also fails on a file that yielded nothing.
double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Reads from the current position to the end in chunks of 1000 frames and weaves the separate
// channel planes into one interleaved vector, the layout writeAudioFile is given in these tests.
std::vector<float> readAll(AudioFile& file) {
  std::vector<float> interleaved;
  auto buffer = PCMBuffer::make(file.processingFormat(), 1000);
  const uint32_t channels = file.processingFormat().channelCount;
  for (;;) {
    file.read(*buffer, 1000);
    // Only an empty buffer ends the loop; a chunk shorter than 1000 frames is kept and followed by
    // another read.
    if (buffer->frameLength() == 0) break;
    for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
      for (uint32_t c = 0; c < channels; ++c) interleaved.push_back(buffer->floatChannelData(c)[i]);
    }
  }
  return interleaved;
}

class AudioFileTest : public support::TempHomeTest {};

// Neither format carries a header that states rate or coding, so the name is all there is to go
// by. libsndfile's own reading of the same path serves as the reference.
TEST_F(AudioFileTest, AHeaderlessFileReadsInTheFormatItsExtensionNames) {
  if (!fs::exists("/usr/bin/sox")) GTEST_SKIP() << "sox is not installed";
  for (const char* name : {"memo.gsm", "memo.vox"}) {
    SCOPED_TRACE(name);
    const fs::path path = tempHome.root() / name;
    const auto made = support::runProgram("/usr/bin/sox", {"sox", "-n", "-r", "8000", "-c", "1", path.string(), "synth",
                                                           "0.3", "sine", "440"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    // What plain sf_open, which knows the format by the name, reads.
    SF_INFO info{};
    // libsndfile expects the format field to be zero when it opens a file for reading, which the
    // braces on info ensure.
    SNDFILE* reference = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(reference, nullptr) << sf_strerror(nullptr);
    std::vector<float> expected(size_t(info.frames));
    ASSERT_EQ(sf_readf_float(reference, expected.data(), info.frames), info.frames);
    sf_close(reference);
    // Guards the comparisons below: a silent or empty reference could match a reader that decodes
    // nothing.
    ASSERT_GT(rms(expected), 0.1);

    AudioFile file(path);
    EXPECT_EQ(file.processingFormat().sampleRate, 8000.0);
    EXPECT_EQ(readAll(file), expected);
    // A FIFO of that name is read once, from memory, the same way.
    const fs::path fifo = tempHome.root() / ("stream-" + std::string(name));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so the writer needs a thread of its
    // own; on a single thread the test would hang here.
    std::thread writer([&] { support::writeText(fifo, support::readText(path)); });
    AudioFile stream(fifo);
    writer.join();
    EXPECT_EQ(readAll(stream), expected);
  }
}

// Writes the same second of tone in each listed type and reads it back. Lossless rows are compared
// sample by sample, lossy ones by length, level and pitch.
TEST_F(AudioFileTest, ReadsEveryContainerItWrites) {
  struct Row {
    AudioFileType type;
    const char* name;
    bool lossless;
  };
  const Row rows[] = {
      {AudioFileType::wav16, "a.wav", true},     {AudioFileType::wavFloat, "f.wav", true},
      {AudioFileType::aiff16, "a.aiff", true},   {AudioFileType::flac16, "a.flac", true},
      {AudioFileType::oggVorbis, "v.ogg", false}, {AudioFileType::oggOpus, "o.opus", false},
      {AudioFileType::mp3, "a.mp3", false},
  };
  const auto samples = tone(440, 48000, 48000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = tempHome.root() / row.name;
    audio::writeAudioFile(path, samples, 1, 48000, row.type);
    AudioFile file(path);
    // Whatever sample type the container stores, the reader hands out mono 32-bit float at the
    // written rate.
    EXPECT_EQ(file.processingFormat(), AudioFormat::float32Mono(48000));
    const auto read = readAll(file);
    if (row.lossless) {
      ASSERT_EQ(read.size(), samples.size());
      // One 16-bit step is 1 / 32768, about 0.00003, so the tolerance leaves room for rounding to
      // 16 bits. Checking every 97th sample keeps the number of assertions down.
      for (size_t i = 0; i < read.size(); i += 97) EXPECT_NEAR(read[i], samples[i], 1e-4);
    } else {
      // Lossy codecs pad and delay; length and tone survive.
      EXPECT_NEAR(static_cast<double>(read.size()), 48000.0, 4800.0);
      EXPECT_NEAR(rms(read), rms(samples), 0.05);
    }
    // This also limits silent padding more tightly than the length check: 440 cycles spread over
    // 49694 frames would already measure as 425 Hz.
    EXPECT_NEAR(dominantFrequency(read, 48000), 440, 15);
  }
}

// Separates two kinds of failure by error domain: paths that cannot be read as a file at all, and
// files that open but hold no audio. In both the message has to contain the path.
TEST_F(AudioFileTest, BadInputGivesAnErrorNamingTheFile) {
  const fs::path text = tempHome.root() / "notes.txt";
  support::writeText(text, "this is not audio at all, just some words\n");
  const fs::path empty = tempHome.root() / "empty.wav";
  support::writeText(empty, "");
  const fs::path missing = tempHome.root() / "missing.wav";
  // A path that goes through a regular file as if it were a directory, which the system refuses
  // differently from a missing name.
  const fs::path throughFile = text / "inner.wav";
  struct Row {
    fs::path path;
    const char* domain;
  };
  const Row rows[] = {
      {missing, foundation::domains::kSystem},
      {throughFile, foundation::domains::kSystem},
      {tempHome.root(), foundation::domains::kSystem},
      {text, audio::kAudioFileDomain},
      {empty, audio::kAudioFileDomain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    try {
      AudioFile file(row.path);
      // FAIL returns from the whole test, so the rows after an unexpected success are not tried.
      FAIL() << "opened";
    } catch (const foundation::PlatformError& error) {
      EXPECT_EQ(error.domain(), row.domain);
      EXPECT_NE(error.description().find(row.path.string()), std::string::npos) << error.description();
    }
  }
  try {
    // No FAIL is needed after this line, since the first row of the loop has already shown that
    // this path throws.
    AudioFile file(missing);
  } catch (const foundation::PlatformError& error) {
    EXPECT_EQ(error.code(), foundation::codes::kFileReadNoSuchFile);
  }
}

TEST_F(AudioFileTest, TruncatedFileReadsWhatIsThereWithoutCrashing) {
  const fs::path path = tempHome.root() / "cut.wav";
  audio::writeAudioFile(path, tone(300, 16000, 16000), 1, 16000, AudioFileType::wav16);
  // Keeps 44 bytes of header, 1000 whole 16-bit samples and one stray byte, 2045 bytes in all,
  // while the header still promises 16000 frames.
  fs::resize_file(path, 44 + 2 * 1000 + 1);
  AudioFile file(path);
  const auto read = readAll(file);
  // The stray half sample may be dropped or may count as one more frame; both are accepted.
  EXPECT_LE(read.size(), 1001u);
  EXPECT_GE(read.size(), 1000u);
}

// A rewind reads the file already open again: replaced on disk meanwhile,
// the old bytes are still what it gives.
TEST_F(AudioFileTest, ARewindReadsTheOpenFileAgainFromItsStart) {
  const fs::path path = tempHome.root() / "take.wav";
  const auto samples = tone(440, 16000, 3000);
  audio::writeAudioFile(path, samples, 1, 16000, AudioFileType::wavFloat);
  AudioFile file(path);
  const auto first = readAll(file);
  EXPECT_EQ(file.framePosition(), 3000);
  const fs::path replacement = tempHome.root() / "other.wav";
  // Only 10 frames long, so a rewind that opened the path again would give 10 samples where 3000
  // are expected.
  audio::writeAudioFile(replacement, tone(440, 16000, 10), 1, 16000, AudioFileType::wavFloat);
  fs::rename(replacement, path);
  file.rewind();
  EXPECT_EQ(file.framePosition(), 0);
  EXPECT_EQ(readAll(file), first);
  // Exact equality holds because the file stores the samples as 32-bit floats, with no rounding on
  // the way.
  EXPECT_EQ(first, samples);
}

TEST_F(AudioFileTest, KeepsChannelsApartAndReadsFromMemory) {
  std::vector<float> stereo;
  for (int i = 0; i < 100; ++i) {
    stereo.push_back(0.25f);
    stereo.push_back(-0.5f);
  }
  const fs::path path = tempHome.root() / "stereo.wav";
  audio::writeAudioFile(path, stereo, 2, 22050, AudioFileType::wavFloat);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AudioFile file = AudioFile::fromMemory(bytes, "memory");
  EXPECT_EQ(file.length(), 100);
  auto buffer = PCMBuffer::make(file.processingFormat(), 64);
  // Asks for more frames than the buffer can take: the read stops at the capacity of 64, and the
  // position advances by 64, not by 1000.
  file.read(*buffer, 1000);
  ASSERT_EQ(buffer->frameLength(), 64u);
  EXPECT_EQ(buffer->floatChannelData(0)[10], 0.25f);
  EXPECT_EQ(buffer->floatChannelData(1)[10], -0.5f);
  EXPECT_EQ(file.framePosition(), 64);
  EXPECT_THROW(AudioFile::fromMemory({1, 2, 3}, "junk"), foundation::PlatformError);
}

// Feeds one second of tone through two resamplers, once whole and once in blocks, and expects the
// same output. Each run has its own instance, as a streaming filter carries state from one call to
// the next.
TEST(ResamplerTest, KeepsToneAndLengthWhateverTheBlockSize) {
  struct Row {
    double from, to;
  };
  for (const Row row : {Row{44100, 16000}, Row{48000, 16000}, Row{8000, 16000}, Row{22050, 16000}}) {
    SCOPED_TRACE(row.from);
    const auto input = tone(1000, row.from, static_cast<size_t>(row.from));
    std::vector<float> whole, blocks;
    auto one = audio::Resampler::make(row.from, row.to, 1, audio::ResamplerQuality::veryHigh);
    one->process(input.data(), input.size(), whole);
    one->flush(whole);
    auto many = audio::Resampler::make(row.from, row.to, 1, audio::ResamplerQuality::veryHigh);
    // The last block is shorter than the rest: 44100 input frames make 56 blocks of 777 and one of
    // 588, which std::min cuts to size.
    for (size_t at = 0; at < input.size(); at += 777) {
      many->process(input.data() + at, std::min<size_t>(777, input.size() - at), blocks);
    }
    many->flush(blocks);
    // One second of input should give one second of output, hence row.to frames. This needs the
    // flush, which brings out the tail the filter still holds.
    EXPECT_NEAR(static_cast<double>(whole.size()), row.to, 1.0);
    ASSERT_EQ(whole.size(), blocks.size());
    for (size_t i = 0; i < whole.size(); i += 13) ASSERT_NEAR(whole[i], blocks[i], 1e-5);
    EXPECT_NEAR(dominantFrequency(whole, row.to), 1000, 3);
    EXPECT_NEAR(rms(whole), rms(input), 0.01);
  }
  EXPECT_EQ(audio::Resampler::make(0, 16000, 1, audio::ResamplerQuality::high), nullptr);
}

TEST(ConverterTest, AveragesStereoAndTurnsInt16IntoFloat) {
  const AudioFormat stereo16{8000, 2, audio::CommonFormat::int16, true};
  auto input = PCMBuffer::make(stereo16, 4);
  int16_t* data = input->int16ChannelData(0);
  // Left and right alternate. Divided by 32768 and averaged, the pairs give (0.5 + 0) / 2 = 0.25,
  // then -0.5, 0.25 and just under 0.5, because 32767 is one step below full scale.
  const int16_t values[] = {16384, 0, -16384, -16384, 8192, 8192, 0, 32767};
  std::copy(std::begin(values), std::end(values), data);
  input->setFrameLength(4);
  auto converter = audio::Converter::make(stereo16, AudioFormat::float32Mono(8000));
  ASSERT_NE(converter, nullptr);
  auto output = PCMBuffer::make(AudioFormat::float32Mono(8000), 16);
  bool given = false;
  std::string error;
  const auto status = converter->convert(
      *output,
      [&](uint32_t, audio::Converter::InputStatus& s) -> const PCMBuffer* {
        // The first call hands over the buffer, the second reports the end. The pointer returned
        // along with endOfStream is ignored.
        s = given ? audio::Converter::InputStatus::endOfStream : audio::Converter::InputStatus::haveData;
        given = true;
        return &*input;
      },
      error);
  // Four frames do not fill a capacity of 16, so the same convert call asks for input again, meets
  // the end and reports it together with the data.
  EXPECT_EQ(status, audio::Converter::OutputStatus::endOfStream);
  ASSERT_EQ(output->frameLength(), 4u);
  EXPECT_FLOAT_EQ(output->floatChannelData(0)[0], 0.25f);
  EXPECT_FLOAT_EQ(output->floatChannelData(0)[1], -0.5f);
  EXPECT_FLOAT_EQ(output->floatChannelData(0)[2], 0.25f);
  EXPECT_NEAR(output->floatChannelData(0)[3], 0.5f, 1e-4);

  // Two channels can become one or stay two, but not three. The next check fails for another
  // reason: the output has to be 32-bit float.
  EXPECT_EQ(audio::Converter::make(stereo16, AudioFormat{8000, 3, audio::CommonFormat::float32, false}), nullptr);
  EXPECT_EQ(audio::Converter::make(stereo16, stereo16), nullptr);
}

TEST(SampleBufferTest, CopiesWhatItHoldsAndRefusesWhatItDoesNot) {
  const AudioFormat format{16000, 2, audio::CommonFormat::float32, true};
  const auto sample = audio::SampleBuffer::fromFloats(format, {0.1f, 0.2f, 0.3f, 0.4f});
  ASSERT_TRUE(sample.formatDescription());
  // Four floats in two channels are two frames.
  EXPECT_EQ(sample.numSamples(), 2);
  auto target = audio::formatFromStreamDescription(*sample.formatDescription());
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, format);
  auto buffer = PCMBuffer::make(format, 2);
  EXPECT_EQ(sample.copyPCMData(2, *buffer), 0);
  // Interleaved stereo keeps both channels in plane 0, so index 3 is the second channel of the
  // second frame.
  EXPECT_EQ(buffer->floatChannelData(0)[3], 0.4f);
  EXPECT_EQ(sample.copyPCMData(3, *buffer), audio::kSampleBufferParamError);

  audio::StreamDescription odd = *sample.formatDescription();
  odd.bitsPerChannel = 24;
  EXPECT_FALSE(audio::formatFromStreamDescription(odd));
  // Declares 10 stereo frames, which need 20 samples, but carries only four elements. The target
  // has room for all 10, so the refusal comes from the data and not from the capacity.
  const audio::SampleBuffer shortData(sample.formatDescription(), 10, {0, 0, 0, 0});
  auto roomy = PCMBuffer::make(format, 10);
  EXPECT_EQ(shortData.copyPCMData(10, *roomy), audio::kSampleBufferParamError);
}

}  // namespace
