/*
 * Pins down how LlamaSpeechChunker cuts a recording into 16-bit WAV chunks: the header and sample
 * bytes, the choice of cuts, the reading of real files and the streaming. CountingReader stands in
 * for a long recording and shares its counters with the test, so they stay readable after the
 * chunker has taken the reader. The streaming tests compute the expected cuts from the whole
 * signal, or watch how many frames are held and how far the reader has gone. They expect
 * constructing Chunks to scan everything and rewind, after which each next() reads one chunk.
 */
#include "stenor/runtimes/llama_speech_chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "audio/audio_file.h"
#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// Little-endian, as WAV fields are. The top byte is widened to unsigned before its shift, since a
// value of 128 or more moved up by 24 would not fit a signed int.
uint32_t read32(const LlamaSpeechChunker::Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Samples start at byte 44, after the header, two bytes each with the low one first: index 3 is
// read from bytes 50 and 51.
int16_t sample16(const LlamaSpeechChunker::Bytes& b, size_t index) {
  return static_cast<int16_t>(b[44 + 2 * index] | (b[45 + 2 * index] << 8));
}

TEST(LlamaSpeechChunker, WavHeaderAndSampleConversion) {
  // The values cover both clipped sides, full scale, a fraction and NaN. Five mono samples take 10
  // bytes, so the file is 44 + 10 = 54 bytes and the size field at byte 4 holds 36 + 10.
  const std::vector<std::vector<float>> samples = {{1.5f, 1.0f, 0.5f, -2.0f, std::nanf("")}};
  const auto bytes = LlamaSpeechChunker::wav(samples, 1, 16000, 0, 5);
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(read32(bytes, 4), 10u + 36u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(read32(bytes, 24), 16000u);
  EXPECT_EQ(read32(bytes, 28), 32000u);
  EXPECT_EQ(read32(bytes, 40), 10u);
  // The scale is 32767 on both sides, so -2 clips to -32767 and not -32768. 0.5 gives 16383.5,
  // which is cut to 16383, and NaN comes out as full scale.
  const int16_t expected[] = {32767, 32767, 16383, -32767, 32767};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample16(bytes, i), expected[i]) << i;

  // Two channels of two bytes make a 4-byte frame, hence 44100 * 4 = 176400 bytes per second.
  const auto stereo = LlamaSpeechChunker::wav({{0.0f, 0.0f}, {0.0f, 0.0f}}, 2, 44100, 0, 2);
  EXPECT_EQ(read32(stereo, 28), 176400u);
  EXPECT_EQ(stereo[32], 4);
}

TEST(LlamaSpeechChunker, CutsAfterTheQuietestWindowBetweenSixtyAndNinetySeconds) {
  // 320 frames at 16000 Hz are 20 ms, so 50 windows make a second: 4500 windows are 90 s and 7500
  // are 150 s.
  const size_t window = 320;
  const double rate = 16000;
  // 90 s fits in one chunk.
  EXPECT_EQ(LlamaSpeechChunker::boundaries(std::vector<float>(4500, 1.0f), window, rate, 4500 * window),
            (std::vector<size_t>{0, 4500 * window}));
  // 150 s with a quiet window at 70 s.
  std::vector<float> energies(7500, 1.0f);
  // Window 3500 starts at 70 s. The cut falls behind it, at 3501 windows, and the remaining 3999
  // windows (just under 80 s) fit in one last chunk.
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
  // Two seconds of stereo at 44100 Hz, the channels alternating. As 16-bit samples that is 44100 *
  // 2 * 2 * 2 = 352800 data bytes, the size expected below.
  std::vector<float> interleaved(44100 * 2 * 2);
  for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
  audio::writeAudioFile(path, interleaved, 2, 44100, audio::AudioFileType::wavFloat);
  auto chunks = LlamaSpeechChunker::chunks(path);
  ASSERT_EQ(chunks.count(), 1u);
  const auto chunk = chunks.next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(read32(*chunk, 24), 44100u);
  EXPECT_EQ((*chunk)[22], 2);
  EXPECT_EQ(read32(*chunk, 40), 44100u * 2 * 2 * 2);
  EXPECT_FALSE(chunks.next());

  // A readable file without frames and a file that is not there are told apart by the type of the
  // error.
  const fs::path empty = home.root() / "empty.wav";
  audio::writeAudioFile(empty, {}, 1, 16000, audio::AudioFileType::wav16);
  EXPECT_THROW(LlamaSpeechChunker::chunks(empty), SpikeError);
  EXPECT_THROW(LlamaSpeechChunker::chunks(home.root() / "missing.wav"), foundation::PlatformError);
}

// A recording made up as it is read: a tone with a short silence every 75 s.
// It counts the frames it has handed out that the chunker still holds.
class CountingReader final : public LlamaSpeechChunker::SampleReader {
 public:
  // Counted in frames, not in samples, so the limits checked below do not depend on the channel
  // count.
  struct Counts {
    size_t live = 0;
    size_t peakLive = 0;
    int64_t position = 0;
  };
  CountingReader(double rate, uint32_t channels, int64_t frames, std::shared_ptr<Counts> counts,
                 size_t mostPerRead = SIZE_MAX)
      : rate_(rate), channels_(channels), frames_(frames), mostPerRead_(mostPerRead), counts_(std::move(counts)) {}

  double sampleRate() const override { return rate_; }
  uint32_t channelCount() const override { return channels_; }
  int64_t length() const override { return frames_; }
  void rewind() override { counts_->position = 0; }

  std::shared_ptr<const LlamaSpeechChunker::SampleBlock> read(size_t frames) override {
    // A read may return fewer frames than asked for, down to none at the end, so the chunker has
    // to go by the size of the block it gets.
    const size_t n = std::min({frames, mostPerRead_, static_cast<size_t>(frames_ - counts_->position)});
    auto* block = new LlamaSpeechChunker::SampleBlock;
    block->channels.assign(channels_, std::vector<float>(n));
    for (size_t f = 0; f < n; ++f)
      for (uint32_t c = 0; c < channels_; ++c) block->channels[c][f] = sample(counts_->position + f, c);
    counts_->position += static_cast<int64_t>(n);
    counts_->live += n;
    counts_->peakLive = std::max(counts_->peakLive, counts_->live);
    // The deleter runs when the last holder lets go of the block, which is what makes `live` the
    // frames still held. It keeps its own share of the counters, so a block may outlive the
    // reader.
    return {block, [counts = counts_](const LlamaSpeechChunker::SampleBlock* b) {
              counts->live -= b->frames();
              delete b;
            }};
  }

  // The whole recording at once, for comparison.
  std::vector<std::vector<float>> all() const {
    std::vector<std::vector<float>> out(channels_, std::vector<float>(static_cast<size_t>(frames_)));
    for (int64_t f = 0; f < frames_; ++f)
      for (uint32_t c = 0; c < channels_; ++c) out[c][static_cast<size_t>(f)] = sample(f, c);
    return out;
  }

 private:
  // A pure function of frame and channel, so read() and all() yield identical values however the
  // reads are split. The silence lasts a fiftieth of a second from each multiple of 75 s, frame 0
  // included; elsewhere the values run from -0.25 to just under 0.25.
  float sample(int64_t frame, uint32_t channel) const {
    const auto rate = static_cast<int64_t>(rate_);
    if (frame % (75 * rate) < rate / 50) return 0.0f;
    return static_cast<float>((frame * 7 + channel * 3) % 200 - 100) / 400.0f;
  }

  double rate_;
  uint32_t channels_;
  int64_t frames_;
  size_t mostPerRead_;
  std::shared_ptr<Counts> counts_;
};

// However the reads fall, the cuts and the bytes are those of the whole
// recording held at once.
TEST(LlamaSpeechChunker, StreamingGivesTheChunksOfTheWholeRecording) {
  const double rate = 8000;
  // The extra 77 frames leave a last window that is only partly filled: 1600077 frames are 10000
  // windows of 160 and 77 more.
  const int64_t frames = static_cast<int64_t>(rate * 200) + 77;
  // Reads of 7 frames straddle the 160-frame windows, reads of 160 match them, and the last case
  // puts no limit on a read.
  for (const size_t mostPerRead : {size_t{7}, size_t{160}, SIZE_MAX}) {
    SCOPED_TRACE(mostPerRead);
    auto counts = std::make_shared<CountingReader::Counts>();
    auto reader = std::make_unique<CountingReader>(rate, 2, frames, counts, mostPerRead);
    // Taken before the reader is moved into the chunker below.
    const auto whole = reader->all();
    std::vector<float> energies;
    for (size_t begin = 0; begin < whole[0].size(); begin += 160) {
      const size_t end = std::min(whole[0].size(), begin + 160);
      float sum = 0;
      for (const auto& channel : whole)
        for (size_t f = begin; f < end; ++f) sum += channel[f] * channel[f];
      // Mean square over both channels, divided by the frames really in the window so that the
      // short last one is not made to look quieter.
      energies.push_back(sum / static_cast<float>((end - begin) * 2));
    }
    const auto expectedCuts = LlamaSpeechChunker::boundaries(energies, 160, rate, whole[0].size());
    // Silences at 75 s and 150 s each fill one window, so the cuts are 0, 3751 * 160 = 600160,
    // 7501 * 160 = 1200160 and the end: three chunks.
    ASSERT_EQ(expectedCuts.size(), 4u);

    LlamaSpeechChunker::Chunks chunks(std::move(reader));
    EXPECT_EQ(chunks.cuts(), expectedCuts);
    for (size_t i = 0; i + 1 < expectedCuts.size(); ++i) {
      const auto chunk = chunks.next();
      ASSERT_TRUE(chunk);
      EXPECT_EQ(*chunk, LlamaSpeechChunker::wav(whole, 2, 8000, expectedCuts[i], expectedCuts[i + 1])) << i;
    }
    EXPECT_FALSE(chunks.next());
  }
}

// An hour holds no more samples at once than five minutes, and each chunk is
// read only when it is asked for.
TEST(LlamaSpeechChunker, SamplesHeldAtOnceStayBoundedWhateverTheLength) {
  const double rate = 8000;
  for (const int minutes : {5, 60}) {
    SCOPED_TRACE(minutes);
    auto counts = std::make_shared<CountingReader::Counts>();
    LlamaSpeechChunker::Chunks chunks(
        std::make_unique<CountingReader>(rate, 1, static_cast<int64_t>(rate * 60 * minutes), counts));
    // Three seconds of frames, 24000 at this rate, for both lengths. The peak is never reset, so
    // the same check after the loop covers both passes.
    EXPECT_LE(counts->peakLive, static_cast<size_t>(rate * 3)) << "frames held during the energy pass";
    EXPECT_EQ(counts->position, 0) << "rewound for the chunks";
    // No chunk is longer than 90 s, so five minutes need at least 3 and an hour at least 40.
    ASSERT_GE(chunks.count(), static_cast<size_t>(minutes * 60 / 90));
    for (size_t i = 0; i < chunks.count(); ++i) {
      const auto chunk = chunks.next();
      ASSERT_TRUE(chunk);
      EXPECT_EQ(static_cast<size_t>(counts->position), chunks.cuts()[i + 1]) << "read no further than chunk " << i;
      EXPECT_EQ(counts->live, 0u);
    }
    EXPECT_LE(counts->peakLive, static_cast<size_t>(rate * 3)) << "frames held while building chunks";
  }
}

}  // namespace
}  // namespace stenor
