/*
 * Checks chunked transcription against worked numbers and a scripted recogniser, without a real
 * model. The synthetic sources make results exact: a ramp shows where a window was read, a square
 * wave gives equal energy everywhere, and silenced stretches mark the pauses. The recogniser takes
 * its tokens from the test, records the windows it is given and calls the beforeDecode hook; the
 * concurrency tests use that hook to hold, fail or cancel decodes at a chosen moment.
 */
#include "aurelo/asr/parakeet/chunk_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "aurelo/asr/parakeet/chunk_test_recogniser.h"
#include "dispatch/cancellation_error.h"

namespace aurelo {
namespace {

using chunktest::ScriptedChunkRecogniser;
using chunktest::spokenTokens;
using chunktest::tokenIds;
using Decision = ChunkProcessor::ChunkStartDecision;

// Sample i holds the value i, so a window's first sample tells where it was read from.
ArrayAudioSampleSource rampSource(std::ptrdiff_t count) {
  std::vector<float> samples(static_cast<size_t>(count));
  // A float holds integers exactly up to 16,777,216, far above the counts used here, so the tests
  // may compare for equality.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  return ArrayAudioSampleSource(std::move(samples));
}

// A ±0.5 square wave: every window of it has the same energy, exactly.
std::vector<float> loudSamples(std::ptrdiff_t count) {
  std::vector<float> samples(static_cast<size_t>(count));
  // Each square is exactly 0.25, so the quiet limits are 0.0125 in the wide search and 0.0875 in
  // the narrow one, and no loud frame falls under either.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 0.5f : -0.5f;
  return samples;
}

// Zeroes the half-open range from begin to end, which must lie inside samples. Silencing one frame
// to each side of a boundary makes its energy score exactly zero, as the score spans the same two
// frames.
void silence(std::vector<float>& samples, std::ptrdiff_t begin, std::ptrdiff_t end) {
  std::fill(samples.begin() + begin, samples.begin() + end, 0.0f);
}

const auto kStart = ChunkProcessor::Clock::now();

// Threads of this process now.
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The thread count before a test starts its workers. One thread is started
// and joined first, so that helper threads a runtime starts with the first
// new thread (ThreadSanitizer's, for one) are already counted.
size_t baselineThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

// The thread count once joined threads have left /proc: the kernel wakes a
// joiner before it removes the thread's entry, so a just-joined thread can
// still be listed for a moment. Gives up after a generous bound.
size_t settledThreadCount(size_t expected) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t count = threadCount();
  while (count > expected && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
    count = threadCount();
  }
  return count;
}

TEST(ChunkProcessor, LayoutTable) {
  const ArrayAudioSampleSource source({});
  // The prefix is set to 3 frames for all rows, so the zeros show that only a v3 model without mel
  // context uses it. The layout is plain arithmetic and needs no samples.
  const ChunkProcessor processor{.sampleSource = source, .noMelWarmupPrefixFrames = 3};
  // With mel context, 238,560 samples round down to 186 frames and the stride is 161; without it,
  // 187 and 162. The difference of 25 frames is the 2 s overlap.
  struct Row {
    bool melChunkContext;
    std::optional<AsrModelVersion> modelVersion;
    ChunkProcessor::ChunkLayout expected;
  } rows[] = {
      {true, std::nullopt, {238'080, 206'080, 1'280, 0}},
      {true, AsrModelVersion::v3, {238'080, 206'080, 1'280, 0}},
      {false, AsrModelVersion::v2, {239'360, 207'360, 0, 0}},
      {false, std::nullopt, {239'360, 207'360, 0, 0}},
      {false, AsrModelVersion::v3, {239'360, 207'360, 0, 3 * 1'280}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "mel " << row.melChunkContext << " version "
                                    << (row.modelVersion ? caseName(*row.modelVersion) : "none"));
    EXPECT_EQ(processor.chunkLayout(row.melChunkContext, row.modelVersion), row.expected);
  }
  EXPECT_EQ(processor.strideSamples(1'280), 1'280);  // never less than one frame
}

// Default settings use mel context, so starts fall on multiples of 206,080 and each later read
// begins one context frame earlier, at 204,800 for the second. A full later read is 238,080 +
// 1,280 = 239,360 samples, and the last stops at the audio's end: 480,000 - 410,880 = 69,120.
// Progress is the end of a read over the total, as in (204,800 + 239,360) / 480,000, and the last
// chunk reports none.
TEST(ChunkProcessor, WorkedChunkReads) {
  struct Row {
    std::ptrdiff_t totalSamples;
    std::vector<std::ptrdiff_t> readStarts;
    std::vector<std::ptrdiff_t> readLengths;
    std::vector<double> progress;
  } rows[] = {
      {240'001, {0, 204'800}, {238'080, 35'201}, {238'080.0 / 240'001}},
      {480'000, {0, 204'800, 410'880}, {238'080, 239'360, 69'120}, {0.496, 444'160.0 / 480'000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.totalSamples);
    const auto source = rampSource(row.totalSamples);
    const ChunkProcessor processor{.sampleSource = source, .totalSamples = row.totalSamples};
    // One worker makes the recorded windows arrive in chunk order.
    ScriptedChunkRecogniser recogniser({}, 1);
    std::vector<double> progress;
    processor.process(
        recogniser, {}, kStart, [&](double f) { progress.push_back(f); }, std::nullopt);
    const auto windows = recogniser.windows();
    ASSERT_EQ(windows.size(), row.readStarts.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& w = windows[i];
      EXPECT_EQ(w.samples.size(), 240'000u);
      EXPECT_EQ(w.samples[0], static_cast<float>(row.readStarts[i]));
      EXPECT_EQ(w.originalLength, row.readLengths[i]);
      EXPECT_EQ(w.contextFrameAdjustment, i > 0 ? 1 : 0);
      // The offset names the chunk's own start, after the context frame: 206,080 / 1,280 = 161.
      EXPECT_EQ(w.globalFrameOffset, (row.readStarts[i] + (i > 0 ? 1'280 : 0)) / 1'280);
      EXPECT_EQ(w.isLastChunk, i + 1 == windows.size());
      EXPECT_EQ(w.samples[static_cast<size_t>(w.originalLength)],
                0.0f);  // zero padding after the read
    }
    // Context is left out and a partial frame counts as whole: 35,201 - 1,280 = 33,921 samples are
    // 26.5 frames, so 27 are decoded.
    EXPECT_EQ(windows.back().actualAudioFrames, (row.readLengths.back() - 1'280 + 1'279) / 1'280);
    ASSERT_EQ(progress.size(), row.progress.size());
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(progress[i], row.progress[i], 1e-12);
  }
}

TEST(ChunkProcessor, SecondChunkOfTheShortestLongAudio) {
  const auto source = rampSource(240'001);
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = 240'001};
  ScriptedChunkRecogniser recogniser({}, 4);
  processor.process(recogniser, {}, kStart, nullptr, std::nullopt);
  auto windows = recogniser.windows();  // in the order the parallel decodes began
  ASSERT_EQ(windows.size(), 2u);
  std::sort(windows.begin(), windows.end(), [](const ChunkInference& a, const ChunkInference& b) {
    return a.globalFrameOffset < b.globalFrameOffset;
  });
  const auto& second = windows[1];
  EXPECT_EQ(second.globalFrameOffset, 161);
  EXPECT_EQ(second.actualAudioFrames, 27);
  EXPECT_EQ(second.contextFrameAdjustment, 1);
  EXPECT_TRUE(second.isLastChunk);
  EXPECT_FALSE(second.emitTokensAfterGlobalFrame);
}

TEST(ChunkProcessor, RegularStarts) {
  const ArrayAudioSampleSource source({});
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = 480'000};
  EXPECT_EQ(processor.regularChunkStarts(206'080),
            (std::vector<Decision>{{0, false}, {206'080, false}, {412'160, false}}));
}

TEST(ChunkProcessor, SilenceAlignedStartsMoveToQuietFrames) {
  auto samples = loudSamples(700'000);
  const ArrayAudioSampleSource evenSource(samples);
  const ChunkProcessor even{.sampleSource = evenSource, .totalSamples = 700'000};
  // Equally loud everywhere: every start stays at its nominal frame.
  EXPECT_EQ(
      even.silenceAlignedChunkStarts(239'360, 207'360, true),
      (std::vector<Decision>{{0, false}, {207'360, false}, {414'720, false}, {622'080, false}}));

  // A pause 3 frames before the first nominal start and one 10 frames after
  // the second, each followed by sound.
  const std::ptrdiff_t early = 207'360 - 3 * 1'280, late = 414'720 + 10 * 1'280;
  // early is frame 159 and late is frame 334, each within 50 frames of its nominal frame, 162 or
  // 324. late, at sample 427,520, is also under its limit of 203,520 + 231,680 = 435,200.
  silence(samples, early - 1'280, early + 1'280);
  silence(samples, late - 1'280, late + 1'280);
  const ArrayAudioSampleSource pausedSource(samples);
  const ChunkProcessor paused{.sampleSource = pausedSource, .totalSamples = 700'000};
  const auto starts = paused.silenceAlignedChunkStarts(239'360, 207'360, false);
  EXPECT_EQ(starts,
            (std::vector<Decision>{{0, false}, {early, false}, {late, false}, {622'080, false}}));
  for (size_t i = 1; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i].start % 1'280, 0);
    EXPECT_GE(starts[i].start, starts[i - 1].start + 1'280);
    EXPECT_LE(starts[i].start, starts[i - 1].start + 239'360 - 7'680);
  }
  // With warm-ups allowed, a quiet start followed by sound asks for one; one
  // before its nominal point between two loud boundaries is given up.
  EXPECT_EQ(paused.silenceAlignedChunkStarts(239'360, 207'360, true),
            (std::vector<Decision>{{0, false}, {207'360, false}, {late, true}, {622'080, false}}));
}

TEST(ChunkProcessor, MergeGivesBackWhatWasSpokenWhateverThePoolSize) {
  const std::ptrdiff_t total = 16'000 * 75;  // six chunks
  // The samples may be all zero because the tokens come from the script.
  const ArrayAudioSampleSource source(std::vector<float>(static_cast<size_t>(total), 0.0f));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  for (unsigned seed : {1u, 2u, 3u}) {
    const TokenList spoken = spokenTokens(static_cast<int>(total / 1'280), seed);
    for (size_t pool : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " pool " << pool);
      ScriptedChunkRecogniser recogniser(spoken, pool);
      const ASRResult result = processor.process(recogniser, {}, kStart, nullptr, std::nullopt);
      std::vector<int> ids;
      for (const auto& t : *result.tokenTimings) ids.push_back(static_cast<int>(t.tokenId));
      EXPECT_EQ(ids, tokenIds(spoken));
      EXPECT_DOUBLE_EQ(result.duration, 75.0);
    }
  }
}

// Lets the decodes of a scripted recogniser finish one at a time, in a
// random order among those in flight.
class ShuffledFinishes {
 public:
  ShuffledFinishes(size_t poolSize, size_t chunks, unsigned seed)
      : pool_(poolSize), chunks_(chunks), random_(seed) {}

  // Called from the decode hook. It announces the frame, blocks until release picks it, then
  // clears released_ and raises finished_, which lets release go on to the next pick. Frames must
  // differ from one another and from -1, the mark for no pick.
  void gate(int frame, std::stop_token stop) {
    std::unique_lock lock(mu_);
    waiting_.push_back(frame);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return released_ == frame; });
    released_ = -1;
    ++finished_;
    changed_.notify_all();
  }

  // Runs on a thread of the test until every chunk has been released.
  void release(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (size_t done = 0; done < chunks_; ++done) {
      // Waiting for as many decodes as can be in flight gives the pick its full choice: with 8
      // chunks and a pool of 4, four wait for each of the first five picks, then three, two and
      // one.
      const size_t expected = std::min(pool_, chunks_ - done);
      if (!changed_.wait(lock, stop,
                         [&] { return waiting_.size() == expected && released_ == -1; }))
        return;
      const size_t pick = random_() % waiting_.size();
      released_ = waiting_[pick];
      order.push_back(released_);
      waiting_.erase(waiting_.begin() + static_cast<long>(pick));
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return finished_ == done + 1; });
    }
  }

  std::vector<int> order;

 private:
  const size_t pool_, chunks_;
  std::mt19937 random_;
  std::mutex mu_;
  // Both sides wait on this one condition, so each change notifies all waiters. The _any variant
  // is the one that can wait with a stop token.
  std::condition_variable_any changed_;
  std::vector<int> waiting_;
  int released_ = -1;
  size_t finished_ = 0;
};

TEST(ChunkProcessor, WorkersFinishingInAnyOrderGiveTheSameResult) {
  const std::ptrdiff_t total = 16'000 * 100;  // eight chunks
  const ArrayAudioSampleSource source(std::vector<float>(static_cast<size_t>(total), 0.0f));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  // Must equal the number of decodes: release waits for exactly this many, and a decode beyond it
  // would never be let through. 206,080 is the stride of the default layout, and 7 × 206,080 =
  // 1,442,560 is the last start.
  const size_t chunks = processor.regularChunkStarts(206'080).size();
  const TokenList spoken = spokenTokens(static_cast<int>(total / 1'280), 7);
  ScriptedChunkRecogniser inOrder(spoken, 1);
  const ASRResult expected = processor.process(inOrder, {}, kStart, nullptr, std::nullopt);

  std::vector<std::vector<int>> orders;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    ShuffledFinishes finishes(4, chunks, seed);
    ScriptedChunkRecogniser recogniser(spoken, 4);
    recogniser.beforeDecode = [&](int frame, std::stop_token stop) { finishes.gate(frame, stop); };
    // Should process throw, the jthread's destructor requests a stop, which ends the waits in
    // release instead of blocking the test.
    std::jthread releaser([&](std::stop_token stop) { finishes.release(stop); });
    ASRResult result = processor.process(recogniser, {}, kStart, nullptr, std::nullopt);
    // The join makes finishes.order complete and readable from here.
    releaser.join();
    EXPECT_EQ(result.text, expected.text);
    EXPECT_EQ(result.tokenTimings, expected.tokenTimings);
    orders.push_back(finishes.order);
  }
  // The seeds really did finish the chunks in different orders.
  std::sort(orders.begin(), orders.end());
  EXPECT_GT(std::unique(orders.begin(), orders.end()) - orders.begin(), 1);
}

// A type of its own tells the decode's failure apart from the cancellations it causes.
struct DecodeFailure : std::runtime_error {
  DecodeFailure() : std::runtime_error("chunk decode failed") {}
};

TEST(ChunkProcessor, FirstFailingWorkerStopsTheOthersAndIsReported) {
  const std::ptrdiff_t total = 16'000 * 100;
  const ArrayAudioSampleSource source(std::vector<float>(static_cast<size_t>(total), 0.0f));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  ScriptedChunkRecogniser recogniser({}, 4);
  std::mutex mu;
  std::condition_variable_any started;
  int running = 0;
  std::atomic<int> active = 0, cancelled = 0;
  recogniser.beforeDecode = [&](int frame, std::stop_token stop) {
    ++active;
    // Counts the decode out on each way out, including by exception.
    struct Leave {
      std::atomic<int>& active;
      ~Leave() { --active; }
    } leave{active};
    std::unique_lock lock(mu);
    ++running;
    started.notify_all();
    if (frame == 161 + 1) {  // the second chunk fails once all four are decoding
      // Failing only now guarantees that the other three are inside the hook and must be
      // cancelled, which makes the count of 3 below exact. running never goes down, so the
      // condition cannot be missed.
      started.wait(lock, [&] { return running == 4; });
      throw DecodeFailure();
    }
    // The condition is never true, so only the stop request ends this wait; if the failure did not
    // reach the other workers, the test would hang here.
    started.wait(lock, stop, [] { return false; });
    ++cancelled;
    throw dispatch::CancellationError();
  };
  const size_t threadsBefore = baselineThreadCount();
  EXPECT_THROW(processor.process(recogniser, {}, kStart, nullptr, std::nullopt), DecodeFailure);
  EXPECT_EQ(active, 0);  // every decode has returned before the error reached the caller
  EXPECT_EQ(settledThreadCount(threadsBefore), threadsBefore);  // and every worker thread has ended
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(recogniser.windows().size(), 4u);  // nothing dispatched after the failure
}

TEST(ChunkProcessor, CallerCancellationStopsTheWorkers) {
  const std::ptrdiff_t total = 16'000 * 100;
  const ArrayAudioSampleSource source(std::vector<float>(static_cast<size_t>(total), 0.0f));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  ScriptedChunkRecogniser recogniser({}, 2);
  std::stop_source caller;
  std::atomic<int> decodes = 0;
  recogniser.beforeDecode = [&](int, std::stop_token stop) {
    // The second decode to enter asks for the stop, so cancellation comes while a run is under
    // way; decodes is atomic because both workers raise it.
    if (++decodes == 2) caller.request_stop();
    if (stop.stop_requested()) throw dispatch::CancellationError();
  };
  const size_t threadsBefore = baselineThreadCount();
  EXPECT_THROW(processor.process(recogniser, {}, kStart, nullptr, std::nullopt, caller.get_token()),
               dispatch::CancellationError);
  EXPECT_EQ(settledThreadCount(threadsBefore), threadsBefore);
  // The first decode may finish and its worker take a third chunk before the stop is seen, so this
  // is a bound, not an exact count.
  EXPECT_LE(recogniser.windows().size(), 3u);
}

TEST(ChunkProcessor, ChunksWithoutTokensGiveAnEmptyResult) {
  // 300,000 samples give two chunks, at 0 and 206,080, so empty lists go through the seam merge as
  // well.
  const ArrayAudioSampleSource source(std::vector<float>(300'000, 0.0f));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = 300'000};
  ScriptedChunkRecogniser recogniser({}, 4);
  const ASRResult result = processor.process(recogniser, {}, kStart, nullptr, std::nullopt);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.confidence, 0.1f);
  EXPECT_EQ(result.tokenTimings, std::vector<TokenTiming>{});
}

}  // namespace
}  // namespace aurelo
