/*
 * Runs the streaming generator on small model packs written to a temporary home, and the frame
 * stream on hand-written producers. The generator tests compute the expected frames from the same
 * helpers the generator uses (chunking, normalizing, token count, frame bound), then compare them
 * with what the stream delivers. End of speech is steered by swapping in a step model whose logit
 * follows the cache position, and a full cache by the number of voice rows. Where the timing
 * between producer and reader matters, a gate or a latch fixes it, so no test relies on sleeping.
 */
#include "aurelo/tts/pocket/pocket_tts_streaming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_result.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "log/log_sink.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using Frame = S::AudioFrame;

// The pack, the loaded layer names and each replacement step model must agree on this number.
constexpr int kLayers = 6;

// Blocks until the stream ends. An error of the producer comes out of next() and so leaves this
// function too, without the frames read so far.
std::vector<Frame> readAll(PocketTtsFrameStream& stream) {
  std::vector<Frame> frames;
  while (auto frame = stream.next()) frames.push_back(std::move(*frame));
  return frames;
}

// Holds the producer after `after` frames until the test releases it or
// stops the stream, so what was produced when is known without timing.
struct Gate {
  // Called on the producer's thread after each frame it has yielded. The wait also ends when stop
  // is requested, so a stream can be stopped while its producer is held.
  void pass(std::stop_token stop) {
    std::unique_lock lock(mutex);
    ++yielded;
    changed.notify_all();
    // Equality, not >=: the producer is held at one frame only, and with `after` at 0 never, as
    // the count is at least 1 here.
    if (yielded == after) changed.wait(lock, stop, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return yielded;
  }
  // The frame is handed over before the producer reaches the gate.
  void awaitCount(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return yielded >= n; });
  }

  int after = 0;
  std::mutex mutex;
  std::condition_variable_any changed;
  int yielded = 0;
  bool released = false;
};

// Gives each test its own pack and models; a test may replace the step model without touching the
// others.
class PocketTtsStreamingTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    root = tempHome.root() / "english";
    testing::writePocketPack(root, kLayers);
    testing::writeAccentTokenizer(root);
    // Loaded last, from the files the calls above have written.
    models = testing::loadPocketModels(root, kLayers);
  }

  // A flow-LM step whose end-of-speech logit is position - eosPosition.
  void useEosAt(float eosPosition) {
    // The position is part of the folder name, so a test that asks for several positions gets a
    // separate model for each.
    const fs::path folder = tempHome.root() / ("flowlm_eos_" + std::to_string(eosPosition) + ".mlmodelc");
    support::PocketTtsModelBuilder::writeFlowLMStep(folder, kLayers, eosPosition);
    // Affects only generators made afterwards; an earlier one holds its own copy of the models
    // struct and keeps the step model it was given.
    models.stepModel = coreml::MLModel::load(folder);
  }

  PocketTtsStreamingGenerator generator(const std::string& text, PocketTtsVoiceData voice = cloned(2),
                                        std::uint64_t seed = 7, int maxTokens = 50) {
    return PocketTtsStreamingGenerator(text, std::move(voice), 0.7f, seed, maxTokens, PocketTtsLanguage::english,
                                       models);
  }

  // A voice of `rows` rows of 1024 equal values; the tests care about how many cache positions it
  // takes, not how it sounds.
  static PocketTtsVoiceData cloned(int rows) {
    return PocketTtsVoiceData{std::vector<float>(size_t(rows) * 1024, 0.001f), rows, std::nullopt};
  }

  // The cache position a chunk's first step sees: BOS row, voice rows, text tokens.
  int firstStepPosition(const PocketTtsStreamingGenerator& g, int chunk, int voiceRows) {
    const auto& c = g.chunks[size_t(chunk)];
    // The same normalization as in generate, as the tokens of the normalized text are what enters
    // the cache. With 2 voice rows and 4 tokens the result is 1 + 2 + 4 = 7.
    const auto spoken = S::normalizeText(c.text, c.isMidSentence, PocketTtsLanguage::english);
    return 1 + voiceRows + S::tokenCount(spoken.text, models.constants->tokenizer);
  }

  fs::path root;
  PocketTtsGenerationModels models;
};

TEST_F(PocketTtsStreamingTest, ChunksArriveInOrderEachUpToItsFrameBound) {
  auto g = generator("a a a a. a a. a a a a a a a a.", cloned(2), 7, 6);
  ASSERT_GE(g.chunkCount, 2);
  std::vector<int> bounds;
  // Read before the generator is moved into the stream.
  for (const auto& c : g.chunks) bounds.push_back(S::estimateMaxFrames(c.text));
  const int count = g.chunkCount;
  auto stream = makeFrameStream(std::move(g));
  const auto frames = readAll(stream);

  // Walks the frames in the order expected, each chunk with exactly its bound of frames. This
  // holds only if no chunk ends sooner, by end of speech or a full cache.
  size_t at = 0;
  for (int c = 0; c < count; ++c)
    for (int step = 0; step < bounds[size_t(c)]; ++step, ++at) {
      ASSERT_LT(at, frames.size());
      EXPECT_EQ(frames[at].chunkIndex, c);
      EXPECT_EQ(frames[at].frameIndex, step);
      EXPECT_EQ(frames[at].chunkCount, count);
      EXPECT_FALSE(frames[at].utteranceIndex);
      EXPECT_EQ(frames[at].samples.size(), 1920u);
    }
  // Catches frames beyond the last one expected, which the loop would not look at.
  EXPECT_EQ(at, frames.size());
}

TEST_F(PocketTtsStreamingTest, EndOfSpeechKeepsTheFramesAfterIt) {
  // With the logit at step s just above -4 the chunk speaks steps 0 to
  // s + framesAfterEos + 1; exactly -4 is not yet the end.
  struct Row {
    float above;  // eosPosition - first step position
    int eosStep;
  };
  // At step s the logit is s - above, so the end is the first s greater than above - 4. For 8.5
  // that is s > 4.5, step 5; for 9 it is s > 5, step 6, as 5 gives exactly -4; for 3.5 it is s >
  // -0.5, step 0.
  for (const Row row : {Row{3.5f + 5, 5}, Row{4.0f + 5, 6}, Row{3.5f, 0}}) {
    SCOPED_TRACE(row.above);
    // Never run: it only supplies the chunk and its first position, on which the step model has no
    // influence.
    auto probe = generator("a a.");
    const int p0 = firstStepPosition(probe, 0, 2);
    const auto spoken = S::normalizeText(probe.chunks[0].text, false, PocketTtsLanguage::english);
    useEosAt(float(p0) + row.above);
    auto stream = makeFrameStream(generator("a a."));
    const auto frames = readAll(stream);
    // The frame bound may come before the frames kept after the end, so the smaller of the two
    // decides.
    const int expected = std::min(S::estimateMaxFrames(probe.chunks[0].text),
                                  row.eosStep + spoken.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection);
    EXPECT_EQ(int(frames.size()), expected);
  }
}

// An empty text still makes one chunk, and the step loop emits a frame before it looks at the
// bound, so at least one frame must come.
TEST_F(PocketTtsStreamingTest, EmptyTextIsOneChunkSpokenWithinItsBound) {
  auto stream = makeFrameStream(generator(""));
  const auto frames = readAll(stream);
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(int(frames.size()), S::estimateMaxFrames(""));
  for (const auto& f : frames) EXPECT_EQ(f.chunkCount, 1);
}

// Each stream gets a generator of its own, because a run advances the noise generator it uses.
TEST_F(PocketTtsStreamingTest, TheSameSeedDrawsTheSameNoise) {
  auto first = makeFrameStream(generator("a a.", cloned(2), 11));
  auto again = makeFrameStream(generator("a a.", cloned(2), 11));
  auto other = makeFrameStream(generator("a a.", cloned(2), 12));
  const auto a = readAll(first), b = readAll(again), c = readAll(other);
  EXPECT_EQ(a, b);
  // With equal lengths, the difference checked next must lie in the frames themselves and not in
  // their number.
  ASSERT_EQ(a.size(), c.size());
  EXPECT_NE(a, c);
}

TEST_F(PocketTtsStreamingTest, AFullCacheEndsEachChunkThereAndTheNextFollows) {
  // 480 voice rows leave every chunk fewer cache positions than its frame
  // bound: each chunk speaks until the cache is full, then the next begins.
  const auto capture = std::make_shared<oslog::CaptureSink>();
  // Collects the log entries for as long as it is in scope, so that the warnings can be checked at
  // the end.
  const oslog::ScopedSink scoped(capture);
  auto g = generator("a a a. a a a a. a a.", cloned(480), 7, 10);
  ASSERT_EQ(g.chunkCount, 3);
  std::vector<int> room;
  for (int c = 0; c < g.chunkCount; ++c) {
    // One frame for each position left: a chunk of 4 tokens starts at 1 + 480 + 4 = 485 and speaks
    // at 485 to 511, 27 frames.
    room.push_back(512 - firstStepPosition(g, c, 480));
    ASSERT_GT(room.back(), 0);
    // Without this the frame bound would end the chunk first and the cache limit would not be
    // tested.
    ASSERT_LT(room.back(), S::estimateMaxFrames(g.chunks[size_t(c)].text));
  }
  auto stream = makeFrameStream(std::move(g));
  std::vector<int> frames(3, 0);
  while (auto frame = stream.next()) ++frames[size_t(frame->chunkIndex)];  // ends without an error
  // Equal for every chunk only if each one starts from a cache holding just the voice and its own
  // text.
  EXPECT_EQ(frames, room);
  const auto entries = capture->entries();
  for (int c = 1; c <= 3; ++c) {
    const std::string warning = "Stream chunk " + std::to_string(c) + "/3 reached the end of the KV cache (512 " +
                                "positions) after " + std::to_string(room[size_t(c - 1)]) + " frame(s)";
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const oslog::LogEntry& e) { return e.message.find(warning) != std::string::npos; }))
        << warning;
  }
}

TEST_F(PocketTtsStreamingTest, AChunkWhoseTextCannotFitBesideTheVoiceEndsTheStreamWithAnErrorNamingIt) {
  // 505 voice rows leave no chunk's text room, and one character of 601
  // scalars (a letter and its accents), which no cut can shorten, fits
  // beside no voice: passed over, either would give a WAV without a sound
  // and no error. The chunks before it keep their frames.
  std::string character = "a";
  for (int k = 0; k < 600; ++k) character += "\u0301";
  struct Case {
    const char* name;
    std::string text;
    int voiceRows;
    int failing;  // the chunk without room, from 1
  };
  const Case cases[] = {
      {"crowded voice", "a. a a a a a a a a a a.", 505, 1},
      {"long character", "a a. " + character + " a a.", 2, 2},
      {"long character alone", character, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = generator(c.text, cloned(c.voiceRows), 7, 12);
    const int count = g.chunkCount;
    const int position = firstStepPosition(g, c.failing - 1, c.voiceRows);
    // Stricter than the generator's own check, which already refuses 512: here the text alone runs
    // past the cache, not merely the first step.
    ASSERT_GE(position, 513);
    // Undoes firstStepPosition to get the token count that the message names.
    const int rows = position - 1 - c.voiceRows;
    auto stream = makeFrameStream(std::move(g));
    std::set<int> spoken;
    const std::string text = testing::processingText([&] {
      while (auto frame = stream.next()) spoken.insert(frame->chunkIndex);
    });
    EXPECT_EQ(text, "Stream chunk " + std::to_string(c.failing) + "/" + std::to_string(count) +
                        " does not fit the KV cache: " + std::to_string(rows) +
                        " text token(s) after the voice at position " + std::to_string(1 + c.voiceRows) +
                        " of 512 leave no room to speak it");
    // With the second chunk failing this is {0}, with the first it is empty.
    std::set<int> before;
    for (int k = 0; k + 1 < c.failing; ++k) before.insert(k);
    EXPECT_EQ(spoken, before);
    // Whole-text synthesis reports it too, instead of an empty WAV.
    auto again = makeFrameStream(generator(c.text, cloned(c.voiceRows), 7, 12));
    // Needs a new stream, as the first one has been read to its error. The same message is
    // expected from both ways of reading.
    EXPECT_EQ(testing::processingText([&] { synthesisResultFromStream(again, false); }), text);
  }

  // The text of the first case with a short voice: now every chunk is spoken, so it was the voice
  // that left no room.
  const std::string text = "a. a a a a a a a a a a.";
  auto shorter = makeFrameStream(generator(text, cloned(2), 7, 12));
  std::set<int> spoken;
  while (auto frame = shorter.next()) spoken.insert(frame->chunkIndex);
  // Chunking the same text again gives the count, since the first generator has been moved into
  // its stream.
  EXPECT_EQ(int(spoken.size()), generator(text, cloned(2), 7, 12).chunkCount);
}

TEST_F(PocketTtsStreamingTest, ALongWordIsKeptWholeWhereItFitsBesideTheVoiceAndCutWhereItDoesNot) {
  // A word over the budget that fits beside the voice is one chunk, as it
  // stands. One of 600 characters fits beside no voice: cut between its
  // characters, every part is a chunk that fits. Either way every chunk is
  // spoken, the sentences after the word too.
  const auto rows = testing::longWordRows();
  // Checks what the rest relies on: the first word is over the default budget of 50 tokens, and
  // the second cannot fit even beside a voice of 2 rows.
  ASSERT_EQ(S::tokenCount(rows[0].word, models.constants->tokenizer), 60);
  ASSERT_GE(1 + 2 + S::tokenCount(rows[1].word, models.constants->tokenizer), 512);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = "a a a. See " + row.word + " now. a a. a a a a.";
    auto g = generator(text);
    const int count = g.chunkCount;
    std::string spokenText;
    bool wordWhole = false;
    for (int c = 0; c < count; ++c) {
      spokenText += g.chunks[size_t(c)].text;
      wordWhole = wordWhole || g.chunks[size_t(c)].text == row.word;
      // Strictly below 512, so that a position remains for the first step.
      EXPECT_LT(firstStepPosition(g, c, 2), 512) << c;
    }
    // Spaces are left out of the comparison, so a space lost where two chunks meet does not count
    // as lost text.
    const auto withoutSpaces = [](std::string s) {
      s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
      return s;
    };
    EXPECT_EQ(withoutSpaces(spokenText), withoutSpaces(text));  // nothing left out
    EXPECT_EQ(wordWhole, row.whole);
    if (!row.whole) {
      // Integer division: 592 / 50 is 11, so at least 15 chunks.
      EXPECT_GE(count, 4 + 592 / 50);
    }
    auto stream = makeFrameStream(std::move(g));
    std::set<int> spoken;
    while (auto frame = stream.next()) spoken.insert(frame->chunkIndex);  // ends without an error
    EXPECT_EQ(int(spoken.size()), count);
    // As many different indices as chunks, the highest being the last chunk's, means that none was
    // skipped.
    EXPECT_EQ(*spoken.rbegin(), count - 1);
  }
}

TEST_F(PocketTtsStreamingTest, FirstFrameArrivesWhileTheRestIsStillToCome) {
  // The producer is written out here instead of using makeFrameStream, so that the gate can be put
  // between the generator and the stream.
  auto owned = std::make_shared<PocketTtsStreamingGenerator>(generator("a a a a. a a a."));
  auto gate = std::make_shared<Gate>();
  gate->after = 1;
  PocketTtsFrameStream stream([owned, gate](std::stop_token stop, const PocketTtsFrameStream::Yield& yield) {
    owned->generate(stop, [&](Frame frame) {
      yield(std::move(frame));
      gate->pass(stop);
    });
  });
  const auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frameIndex, 0);
  gate->awaitCount(1);
  EXPECT_EQ(gate->count(), 1);  // held after its first frame: the text is not done
  // Must come before the rest is read; otherwise reader and held producer would wait for each
  // other.
  gate->release();
  const auto rest = readAll(stream);
  EXPECT_GT(rest.size(), 10u);
  EXPECT_EQ(rest.back().chunkIndex, first->chunkCount - 1);
}

// The producer is held at its third frame and nobody releases it, so only the stop request can get
// it out of the gate.
TEST_F(PocketTtsStreamingTest, AReaderThatStopsEarlyStopsTheProducer) {
  auto owned = std::make_shared<PocketTtsStreamingGenerator>(generator("a a a a a a a a. a a a a a a."));
  auto gate = std::make_shared<Gate>();
  gate->after = 3;
  {
    PocketTtsFrameStream stream([owned, gate](std::stop_token stop, const PocketTtsFrameStream::Yield& yield) {
      owned->generate(stop, [&](Frame frame) {
        yield(std::move(frame));
        gate->pass(stop);
      });
    });
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(stream.next());
    stream.stop();  // returns only once the producer has ended
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(gate->count(), 3);
  }
  // Dropping an unread stream stops and joins its producer too.
  { auto dropped = makeFrameStream(generator("a a a a a a a a a a.")); }
  // With the stream gone, its callable has let go of the generator and only the test still holds
  // it.
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(PocketTtsFrameStreamTest, ProducerErrorsFollowItsFramesAndTheStoreIsCarried) {
  auto owner = std::make_shared<int>(0);
  // Shares ownership with `owner` but points to its int under the store's type. It serves only as
  // an identity to compare and is never dereferenced.
  const std::shared_ptr<PocketTtsModelStore> store(owner, reinterpret_cast<PocketTtsModelStore*>(owner.get()));
  std::shared_ptr<PocketTtsModelStore> seen;
  {
    // Bound on the test's thread before the stream is made; the producer reads the bound store
    // from inside its own function.
    const S::Context::Binding binding(store);
    PocketTtsFrameStream stream([&](std::stop_token, const PocketTtsFrameStream::Yield& yield) {
      seen = S::Context::modelStore();
      yield(Frame{{1.0f}, 0, 0, 1, std::nullopt});
      yield(Frame{{2.0f}, 1, 0, 1, std::nullopt});
      throw std::runtime_error("decoder failed");
    });
    EXPECT_EQ(stream.next()->samples, std::vector<float>{1.0f});
    EXPECT_EQ(stream.next()->samples, std::vector<float>{2.0f});
    // The error waits behind the frames yielded before it and surfaces on the call after the last
    // of them.
    EXPECT_THROW(stream.next(), std::runtime_error);
  }
  // Compared after the block, when the stream is gone and its producer can no longer be writing
  // `seen`.
  EXPECT_EQ(seen, store);
}

TEST(PocketTtsFrameStreamTest, SeveralThreadsStoppingOneStreamAllReturnOnceItHasEnded) {
  // The outcome may depend on how the threads interleave, so the race is run several times.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> producerEnded = false;
    PocketTtsFrameStream stream([&](std::stop_token stop, const PocketTtsFrameStream::Yield& yield) {
      yield(Frame{{1.0f}, 0, 0, 1, std::nullopt});
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      // The predicate is never true, so only a stop request ends this wait, and producerEnded
      // cannot be set before one.
      woken.wait(lock, stop, [] { return false; });
      producerEnded = true;
    });
    ASSERT_TRUE(stream.next());
    constexpr int kStoppers = 6;
    // Lets the six threads go at the same moment, so that their calls overlap.
    std::latch start(kStoppers);
    std::mutex mutex;
    std::condition_variable done;
    int returned = 0, sawEnded = 0;
    std::vector<std::thread> stoppers;
    for (int k = 0; k < kStoppers; ++k)
      stoppers.emplace_back([&, k] {
        start.arrive_and_wait();
        // Odd threads call stop() and even ones stopProducer(), three of each, so the two are
        // mixed on one stream.
        k % 2 ? stream.stop() : stream.stopProducer();
        std::lock_guard guard(mutex);
        ++returned;
        // Read right after the call has returned: a stopper that came back before the producer
        // ended would find false here and leave the sum below six.
        sawEnded += producerEnded ? 1 : 0;
        done.notify_all();
      });
    std::unique_lock lock(mutex);
    // Bounded: a stopper caught waiting on a thread already joined never returns.
    const bool all = done.wait_for(lock, std::chrono::seconds(60), [&] { return returned == kStoppers; });
    lock.unlock();
    if (!all) {
      // Joining a stopper that is stuck would hang the test, so the threads are let go before the
      // failure is reported.
      for (auto& t : stoppers) t.detach();
      FAIL() << "a stopper did not return";
    }
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(sawEnded, kStoppers);
    // Once stopped, the stream has no more frames and next() returns empty without blocking.
    EXPECT_FALSE(stream.next());
  }
}

}  // namespace
}  // namespace aurelo
