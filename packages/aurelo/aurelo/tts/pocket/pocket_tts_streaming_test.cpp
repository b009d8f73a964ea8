#include "aurelo/tts/pocket/pocket_tts_streaming.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using Frame = S::AudioFrame;
using Kind = PocketTtsLayerKeys::ModelKind;

constexpr int kLayers = 6;

std::vector<Frame> readAll(PocketTtsFrameStream& stream) {
  std::vector<Frame> frames;
  while (auto frame = stream.next()) frames.push_back(std::move(*frame));
  return frames;
}

// Holds the producer after `after` frames until the test releases it or
// stops the stream, so what was produced when is known without timing.
struct Gate {
  void pass(std::stop_token stop) {
    std::unique_lock lock(mutex);
    ++yielded;
    changed.notify_all();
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

class PocketTtsStreamingTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    root = tempHome.root() / "english";
    testing::writePocketPack(root, kLayers);
    models.constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    models.condModel = coreml::MLModel::load(root / "cond_prefill.mlmodelc");
    models.condPrefillModel = models.condModel;
    models.useCondPrefill = true;
    models.stepModel = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
    models.flowModel = coreml::MLModel::load(root / "flow_decoder_fused.mlmodelc");
    models.mimiModel = coreml::MLModel::load(root / "mimi_decoder.mlmodelc");
    models.condLayerKeys = PocketTtsLayerKeys::discover(*models.condModel, Kind::cond, kLayers, "cond_prefill");
    models.condPrefillLayerKeys = models.condLayerKeys;
    models.flowlmLayerKeys = PocketTtsLayerKeys::discover(*models.stepModel, Kind::flowlm, kLayers, "flowlm_step");
    models.mimiKeys = PocketTtsMimiKeys::discover(*models.mimiModel);
    models.languageRoot = root;
  }

  // A flow-LM step whose end-of-speech logit is position - eosPosition.
  void useEosAt(float eosPosition) {
    const fs::path folder = tempHome.root() / ("flowlm_eos_" + std::to_string(eosPosition) + ".mlmodelc");
    support::PocketTtsModelBuilder::writeFlowLMStep(folder, kLayers, eosPosition);
    models.stepModel = coreml::MLModel::load(folder);
  }

  PocketTtsStreamingGenerator generator(const std::string& text, PocketTtsVoiceData voice = cloned(2),
                                        std::uint64_t seed = 7, int maxTokens = 50) {
    return PocketTtsStreamingGenerator(text, std::move(voice), 0.7f, seed, maxTokens, PocketTtsLanguage::english,
                                       models);
  }

  static PocketTtsVoiceData cloned(int rows) {
    return PocketTtsVoiceData{std::vector<float>(size_t(rows) * 1024, 0.001f), rows, std::nullopt};
  }

  // The cache position a chunk's first step sees: BOS row, voice rows, text tokens.
  int firstStepPosition(const PocketTtsStreamingGenerator& g, int chunk, int voiceRows) {
    const auto& c = g.chunks[size_t(chunk)];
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
  for (const auto& c : g.chunks) bounds.push_back(S::estimateMaxFrames(c.text));
  const int count = g.chunkCount;
  auto stream = makeFrameStream(std::move(g));
  const auto frames = readAll(stream);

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
  EXPECT_EQ(at, frames.size());
}

TEST_F(PocketTtsStreamingTest, EndOfSpeechKeepsTheFramesAfterIt) {
  // With the logit at step s just above -4 the chunk speaks steps 0 to
  // s + framesAfterEos + 1; exactly -4 is not yet the end.
  struct Row {
    float above;  // eosPosition - first step position
    int eosStep;
  };
  for (const Row row : {Row{3.5f + 5, 5}, Row{4.0f + 5, 6}, Row{3.5f, 0}}) {
    SCOPED_TRACE(row.above);
    auto probe = generator("a a.");
    const int p0 = firstStepPosition(probe, 0, 2);
    const auto spoken = S::normalizeText(probe.chunks[0].text, false, PocketTtsLanguage::english);
    useEosAt(float(p0) + row.above);
    auto stream = makeFrameStream(generator("a a."));
    const auto frames = readAll(stream);
    const int expected = std::min(S::estimateMaxFrames(probe.chunks[0].text),
                                  row.eosStep + spoken.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection);
    EXPECT_EQ(int(frames.size()), expected);
  }
}

TEST_F(PocketTtsStreamingTest, EmptyTextIsOneChunkSpokenWithinItsBound) {
  auto stream = makeFrameStream(generator(""));
  const auto frames = readAll(stream);
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(int(frames.size()), S::estimateMaxFrames(""));
  for (const auto& f : frames) EXPECT_EQ(f.chunkCount, 1);
}

TEST_F(PocketTtsStreamingTest, TheSameSeedDrawsTheSameNoise) {
  auto first = makeFrameStream(generator("a a.", cloned(2), 11));
  auto again = makeFrameStream(generator("a a.", cloned(2), 11));
  auto other = makeFrameStream(generator("a a.", cloned(2), 12));
  const auto a = readAll(first), b = readAll(again), c = readAll(other);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), c.size());
  EXPECT_NE(a, c);
}

TEST_F(PocketTtsStreamingTest, AFullCacheEndsTheStreamWithAnErrorAfterTheFramesBeforeIt) {
  // 490 voice rows leave the cache only a few positions for the steps.
  auto g = generator("a a a.", cloned(490));
  const int room = 512 - firstStepPosition(g, 0, 490);
  ASSERT_GT(room, 0);
  ASSERT_LT(room, S::estimateMaxFrames(g.chunks[0].text));
  auto stream = makeFrameStream(std::move(g));
  int delivered = 0;
  try {
    while (stream.next()) ++delivered;
    ADD_FAILURE() << "the stream ended without the cache error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
  }
  EXPECT_EQ(delivered, room);
}

TEST_F(PocketTtsStreamingTest, FirstFrameArrivesWhileTheRestIsStillToCome) {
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
  gate->release();
  const auto rest = readAll(stream);
  EXPECT_GT(rest.size(), 10u);
  EXPECT_EQ(rest.back().chunkIndex, first->chunkCount - 1);
}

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
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(PocketTtsFrameStreamTest, ProducerErrorsFollowItsFramesAndTheStoreIsCarried) {
  auto owner = std::make_shared<int>(0);
  const std::shared_ptr<PocketTtsModelStore> store(owner, reinterpret_cast<PocketTtsModelStore*>(owner.get()));
  std::shared_ptr<PocketTtsModelStore> seen;
  {
    const S::Context::Binding binding(store);
    PocketTtsFrameStream stream([&](std::stop_token, const PocketTtsFrameStream::Yield& yield) {
      seen = S::Context::modelStore();
      yield(Frame{{1.0f}, 0, 0, 1, std::nullopt});
      yield(Frame{{2.0f}, 1, 0, 1, std::nullopt});
      throw std::runtime_error("decoder failed");
    });
    EXPECT_EQ(stream.next()->samples, std::vector<float>{1.0f});
    EXPECT_EQ(stream.next()->samples, std::vector<float>{2.0f});
    EXPECT_THROW(stream.next(), std::runtime_error);
  }
  EXPECT_EQ(seen, store);
}

}  // namespace
}  // namespace aurelo
