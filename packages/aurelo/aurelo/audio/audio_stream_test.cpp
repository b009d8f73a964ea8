/*
 * Drives AudioStream at 16 kHz and checks chunk lengths, start times and contents for its startup
 * and chunking choices, time stamps, converted input, callbacks and threads. Samples are often
 * numbered, so the first value of a chunk shows where it was cut. A bound callback runs inside
 * write on the writing thread, which lets a case look at the results straight after writing; the
 * cases with detached tasks and several writers have to wait or join first.
 */
#include "aurelo/audio/audio_stream.h"

#include <algorithm>
#include <deque>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "aurelo/audio/audio_test_support.h"

namespace aurelo {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

std::vector<float> counting(float from, size_t n) {
  std::vector<float> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// Has its own mutex because the stream calls back without a lock held, so several writers may
// arrive here at once.
struct Collected {
  std::mutex mutex;
  std::vector<AudioChunk> chunks;
  void operator()(const std::vector<float>& samples, double time) {
    std::lock_guard lock(mutex);
    chunks.push_back({samples, time});
  }
};

void collectInto(AudioStream& stream, Collected& collected) {
  // The lambda binds by reference since the mutex makes Collected uncopyable; collected has to
  // outlive the binding.
  stream.bind([&collected](const std::vector<float>& samples, double time) { collected(samples, time); });
}

TEST(AudioStreamTest, SizesAndConstructionErrors) {
  AudioStream plain(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  EXPECT_EQ(plain.chunkSize(), 16000);
  EXPECT_EQ(plain.skipSize(), 16000);
  EXPECT_EQ(plain.overlapSize(), 0);
  EXPECT_EQ(plain.chunkOverlap(), 0);
  // Without a given capacity the buffer holds duration plus skip, and the skip defaults to the
  // duration: 16000 + 16000.
  EXPECT_EQ(plain.capacity(), 32000);

  struct Row {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Case expected;
  };
  // 0.00001 s is 0.16 samples and rounds to 0; 0.9 s is 14400 samples, fewer than the 16000 of one
  // chunk. Infinity cannot be rounded and is refused as a duration.
  const Row rows[] = {
      {0.00001, std::nullopt, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
      {1.0, 1.5, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
      {1.0, 0.00001, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
      {1.0, 0.5, 0.9, AudioStreamError::Case::bufferTooSmall},
      {std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt,
       AudioStreamError::Case::invalidChunkDuration},
      // Checked in order: the bad skip wins over the small buffer.
      {1.0, 2.0, 0.1, AudioStreamError::Case::invalidChunkSkip},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.duration);
    try {
      AudioStream stream(row.duration, row.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                         row.capacity);
      FAIL();
    } catch (const AudioStreamError& error) {
      EXPECT_EQ(error.errorCase(), row.expected);
    }
  }
}

TEST(AudioStreamTest, StartupStrategies) {
  struct Expected {
    size_t samplesWritten;  // when the chunk arrives, counted from the stream start
    size_t length;
    double time;
    float firstValue;  // the chunk's first sample
  };
  struct Row {
    Startup startup;
    std::vector<Expected> chunks;
  };
  // Samples are numbered from 1 so that the leading silence of startSilent shows.
  const Row rows[] = {
      {Startup::waitForFullChunk, {{16000, 16000, 10.0, 1}, {24000, 16000, 10.5, 8001}, {32000, 16000, 11.0, 16001}}},
      {Startup::startSilent,
       {{8000, 16000, 9.5, 0}, {16000, 16000, 10.0, 1}, {24000, 16000, 10.5, 8001}, {32000, 16000, 11.0, 16001}}},
      {Startup::rampUpChunkSize,
       {{8000, 8000, 10.0, 1}, {16000, 16000, 10.0, 1}, {24000, 16000, 10.5, 8001}, {32000, 16000, 11.0, 16001}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.startup));
    // A chunk is 16000 samples, a skip 8000, and the stream starts at 10 s. The eight writes of
    // 4000 reach 16000 after the fourth, where waitForFullChunk gets its first chunk.
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, row.startup, 16000);
    Collected collected;
    std::vector<size_t> arrivals;
    size_t written = 0;
    stream.bind([&](const std::vector<float>& samples, double time) {
      collected(samples, time);
      arrivals.push_back(written);
    });
    for (int i = 0; i < 8; ++i) {
      // Has to grow before the write, because the callback reads it during that call.
      written += 4000;
      stream.write(counting(static_cast<float>(written - 4000 + 1), 4000));
    }
    ASSERT_EQ(collected.chunks.size(), row.chunks.size());
    for (size_t c = 0; c < row.chunks.size(); ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(arrivals[c], row.chunks[c].samplesWritten);
      EXPECT_EQ(collected.chunks[c].chunk.size(), row.chunks[c].length);
      EXPECT_DOUBLE_EQ(collected.chunks[c].chunkStartTime, row.chunks[c].time);
      EXPECT_EQ(collected.chunks[c].chunk.front(), row.chunks[c].firstValue);
    }
    if (row.startup == Startup::startSilent) {
      const auto& first = collected.chunks[0].chunk;
      EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 8000, [](float x) { return x == 0; }));
      EXPECT_EQ(first[8000], 1.0f);
    }
  }
}

TEST(AudioStreamTest, TimeStampsInsertSilenceOrOverwrite) {
  struct Row {
    double offset;  // seconds beyond the expected end of the second write
    size_t expectedLength;
    float at8000;  // the sample just after the first write
  };
  for (const Row row : {Row{0.1, 9600, 0}, Row{-0.1, 6400, 2}, Row{0.0, 8000, 2}}) {
    SCOPED_TRACE(row.offset);
    // Skip equals chunk and the capacity is 2 s, so nothing is dropped and the chunk begins at
    // sample 0.
    AudioStream stream(1.0, 1.0, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
    stream.write(std::vector<float>(4000, 1.0f), 0.25);
    // The expected end of 4000 more samples is 0.5 s.
    stream.write(std::vector<float>(4000, 2.0f), 0.5 + row.offset);
    // Tops up to 20000 samples whatever the row, enough for one chunk: 9600 stored get 10400 more,
    // 6400 get 13600.
    stream.write(std::vector<float>(16000 - row.expectedLength + 4000, 3.0f));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
    const auto& s = chunk->chunk;
    ASSERT_EQ(s.size(), 16000u);
    // The second write ends at the stamped position, so it starts 4000 before it: 9600 - 4000 =
    // 5600 after a gap, 6400 - 4000 = 2400 after an overlap.
    const size_t secondStart = row.offset > 0 ? 5600 : row.offset < 0 ? 2400 : 4000;
    EXPECT_EQ(s[secondStart - 1], row.offset > 0 ? 0.0f : 1.0f);
    EXPECT_EQ(s[secondStart], 2.0f);
    EXPECT_EQ(s[secondStart + 3999], 2.0f);
    EXPECT_EQ(s[secondStart + 4000], 3.0f);
    if (row.offset > 0) {
      EXPECT_EQ(s[4000], 0.0f);
    }
  }
  // A stamp before the buffer's start moves its time origin back.
  AudioStream stream(1.0, 1.0, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  // 16000 samples ending at 5.5 s must have begun at 4.5 s, before the buffer's start of 5 s.
  stream.write(std::vector<float>(16000, 1.0f), 5.5);
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 4.5);
}

TEST(AudioStreamTest, MostRecentKeepsTheNewestChunk) {
  AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000, 1.5);
  stream.write(counting(0, 24000));  // fills the buffer exactly
  // 24100 exceeds the capacity of 24000, so the stream shrinks to the newest 16000 and forgets
  // 8100, which is the first value expected below.
  stream.write(counting(24000, 100));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->chunk.size(), 16000u);
  EXPECT_EQ(chunk->chunk.front(), 8100.0f);
  EXPECT_EQ(chunk->chunk.back(), 24099.0f);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 8100.0 / 16000);
  EXPECT_FALSE(stream.readChunkIfAvailable());

  AudioStream once(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000, 1.5);
  // Twice the capacity in one write: the samples before 32000 never enter the buffer.
  once.write(counting(0, 48000));
  auto last = once.readChunkIfAvailable();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->chunk.front(), 32000.0f);
  EXPECT_DOUBLE_EQ(last->chunkStartTime, 2.0);
  // What remains is the overlap: half a chunk more gives the next one.
  once.write(counting(48000, 8000));
  auto next = once.readChunkIfAvailable();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunk.front(), 40000.0f);
  EXPECT_DOUBLE_EQ(next->chunkStartTime, 2.5);
}

TEST(AudioStreamTest, EmptyWritesUnbindingAndFailingCallbacks) {
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
  int calls = 0;
  stream.bind([&](const std::vector<float>&, double) {
    ++calls;
    stream.unbind();  // re-entering the stream from its callback is allowed
  });
  stream.write(std::vector<float>{});
  EXPECT_EQ(calls, 0);
  // Three chunks' worth: the callback unbinds itself on the first and the loop stops, leaving two.
  stream.write(std::vector<float>(1600 * 3, 0.5f));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stream.hasNewChunk());  // the rest waits for a poller

  stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("model busy"); });
  // The failing callback had its chunk; the one after it stays pending.
  EXPECT_THROW(stream.write(std::vector<float>(10, 0.0f)), std::runtime_error);
  stream.unbind();
  EXPECT_TRUE(stream.readChunkIfAvailable());
  EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStreamTest, BuffersAndCollectionsAreConverted) {
  AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
  std::vector<std::deque<float>> received;
  stream.bind<std::deque<float>>([&](std::deque<float> samples, double) { received.push_back(std::move(samples)); });

  // Stereo 48 kHz interleaved, as a capture stream hands it over.
  const auto mono = testing::tone(400, 48000, 24000);
  const audio::AudioFormat stereo{48000, 2, audio::CommonFormat::float32, true};
  auto buffer = audio::PCMBuffer::make(stereo, 24000);
  const auto both = testing::interleave(mono, 2);
  std::copy(both.begin(), both.end(), buffer->floatChannelData(0));
  // 24000 frames at 48 kHz last 0.5 s, which is 8000 samples after conversion and one chunk.
  buffer->setFrameLength(24000);
  stream.write(*buffer);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 8000u);
  const std::vector<float> firstChunk(received[0].begin(), received[0].end());
  EXPECT_NEAR(testing::dominantFrequency(firstChunk, 16000), 400, 5);

  stream.unbind();
  const std::deque<float> list(8000, 0.25f);
  // A deque is not contiguous, so this takes the branch of write that copies into a vector first.
  stream.write(list);
  // These 10 samples are stored behind the full chunk and are too few for a second one, so the
  // last check below gets nothing.
  stream.write(audio::SampleBuffer::fromFloats(audio::AudioFormat::float32Mono(16000), std::vector<float>(10, 1.0f)));
  const auto size = stream.withChunkIfAvailable<std::deque<float>>(
      [](std::deque<float> samples, double time) { return std::make_pair(samples.size(), time); });
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 8000u);
  EXPECT_DOUBLE_EQ(size->second, 0.5);
  EXPECT_FALSE(stream.withChunkIfAvailable<std::vector<float>>([](std::vector<float>, double) { return 0; }));
}

TEST(AudioStreamTest, DetachedTasksReceiveEveryChunk) {
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
  // One count per expected chunk. Each task counts down after storing its chunk, so the wait ends
  // when the five are in collected.
  std::latch done(5);
  Collected collected;
  stream.bind(TaskPriority::userInitiated, [&](std::vector<float> samples, double time) {
    collected(samples, time);
    done.count_down();
  });
  stream.write(std::vector<float>(1600 * 5, 1.0f));
  done.wait();
  std::lock_guard lock(collected.mutex);
  EXPECT_EQ(collected.chunks.size(), 5u);
}

// Several writers and a poller at once: every sample is delivered exactly
// once, and every chunk is complete. Meant to run under ThreadSanitizer too.
TEST(AudioStreamTest, ConcurrentWritersAndPollersTakeEachChunkOnce) {
  // 4 * 100 * 160 gives 64000 samples, or 40 chunks of 1600.
  constexpr int kWriters = 4, kWrites = 100, kBlock = 160;
  constexpr size_t kChunk = 1600;
  // 5 s hold 80000 samples, more than the 64000 written, so nothing is dropped however slowly
  // chunks are taken.
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 5.0);
  Collected collected;
  collectInto(stream, collected);
  std::atomic<bool> writing{true};
  // Needs no lock: the poller alone uses it until it is joined, the test thread afterwards.
  std::vector<AudioChunk> polled;
  std::thread poller([&] {
    while (writing.load()) {
      if (auto chunk = stream.readChunkIfAvailable()) polled.push_back(std::move(*chunk));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&stream, w] {
      for (int i = 0; i < kWrites; ++i) {
        // Block w * 100 + i has a range of values no other write uses, which makes a lost or
        // repeated sample visible.
        stream.write(counting(static_cast<float>((w * kWrites + i) * kBlock), kBlock));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Cleared after the writers are joined so that the poller competes with them to the end; what it
  // leaves is drained below.
  writing = false;
  poller.join();
  while (auto chunk = stream.readChunkIfAvailable()) polled.push_back(std::move(*chunk));

  std::vector<float> all;
  size_t chunks = 0;
  for (const auto* list : {&collected.chunks, &polled}) {
    for (const auto& chunk : *list) {
      EXPECT_EQ(chunk.chunk.size(), kChunk);
      all.insert(all.end(), chunk.chunk.begin(), chunk.chunk.end());
      ++chunks;
    }
  }
  EXPECT_EQ(chunks, static_cast<size_t>(kWriters * kWrites * kBlock) / kChunk);
  // Threads deliver in no fixed order, so the samples are sorted before comparing; equality then
  // rules out both losses and duplicates.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, counting(0, static_cast<size_t>(kWriters * kWrites * kBlock)));
}

}  // namespace
}  // namespace aurelo
