#include "aurelo/tts/pocket/pocket_tts_session.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::processingText;

using S = PocketTtsSynthesizer;
using Frame = S::AudioFrame;
using Kind = PocketTtsLayerKeys::ModelKind;

std::vector<Frame> readAll(PocketTtsFrameStream& stream) {
  std::vector<Frame> frames;
  while (auto frame = stream.next()) frames.push_back(std::move(*frame));
  return frames;
}

class PocketTtsSessionTest : public support::TempHomeTest {
 protected:
  void SetUp() override { models = load(true); }

  PocketTtsGenerationModels load(bool bosBeforeVoice) {
    const auto root = tempHome.root() / (bosBeforeVoice ? "english" : "english_v1");
    testing::writePocketPack(root, 6, bosBeforeVoice);
    PocketTtsGenerationModels m;
    m.constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    m.condModel = m.condPrefillModel = coreml::MLModel::load(root / "cond_prefill.mlmodelc");
    m.useCondPrefill = true;
    m.stepModel = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
    m.flowModel = coreml::MLModel::load(root / "flow_decoder_fused.mlmodelc");
    m.mimiModel = coreml::MLModel::load(root / "mimi_decoder.mlmodelc");
    m.condLayerKeys = PocketTtsLayerKeys::discover(*m.condModel, Kind::cond, 6, "cond_prefill");
    m.condPrefillLayerKeys = m.condLayerKeys;
    m.flowlmLayerKeys = PocketTtsLayerKeys::discover(*m.stepModel, Kind::flowlm, 6, "flowlm_step");
    m.mimiKeys = PocketTtsMimiKeys::discover(*m.mimiModel);
    m.languageRoot = root;
    return m;
  }

  std::unique_ptr<PocketTtsSession> session(PocketTtsVoiceData voice = cloned(2), std::uint64_t seed = 5) {
    return makePocketTtsSession(voice, 0.7f, seed, PocketTtsLanguage::english, models);
  }

  static PocketTtsVoiceData cloned(int rows) {
    return PocketTtsVoiceData{std::vector<float>(size_t(rows) * 1024, 0.001f), rows, std::nullopt};
  }

  PocketTtsGenerationModels models;
};

TEST_F(PocketTtsSessionTest, PiecesAreSpokenInOrderAsNumberedUtterances) {
  auto s = session();
  s->enqueue("a a.");
  s->enqueue("  \n ");  // blank: nothing, and no utterance number
  s->enqueue("a a a");  // a sentence split over two pieces is two utterances
  s->enqueue("a.");
  s->finish();
  s->enqueue("a a a a.");  // after finish(): dropped
  const auto frames = readAll(s->frames());

  const int bounds[] = {S::estimateMaxFrames("a a."), S::estimateMaxFrames("a a a"), S::estimateMaxFrames("a.")};
  size_t at = 0;
  for (int u = 0; u < 3; ++u)
    for (int step = 0; step < bounds[u]; ++step, ++at) {
      ASSERT_LT(at, frames.size());
      EXPECT_EQ(frames[at].utteranceIndex, u);
      EXPECT_EQ(frames[at].chunkIndex, 0);
      EXPECT_EQ(frames[at].chunkCount, 1);
      EXPECT_EQ(frames[at].frameIndex, step);
    }
  EXPECT_EQ(at, frames.size());
}

TEST_F(PocketTtsSessionTest, TheVoiceIsKeptAcrossPiecesWhileDecoderAndNoiseRunOn) {
  // Speaking the same piece twice in one session: the voice cache is the
  // same both times, so only the running Mimi state and noise make the
  // second utterance differ. A fresh session repeats the first exactly.
  auto s = session();
  s->enqueue("a a.");
  s->enqueue("a a.");
  s->finish();
  const auto frames = readAll(s->frames());
  const size_t half = frames.size() / 2;
  ASSERT_EQ(half, size_t(S::estimateMaxFrames("a a.")));

  auto fresh = session();
  fresh->enqueue("a a.");
  fresh->finish();
  const auto first = readAll(fresh->frames());
  ASSERT_EQ(first.size(), half);
  for (size_t k = 0; k < half; ++k) EXPECT_EQ(first[k].samples, frames[k].samples) << k;
  EXPECT_NE(frames[half].samples, frames[0].samples);

  // A session without a voice prefills nothing and speaks differently.
  auto voiceless = session(PocketTtsVoiceData{});
  voiceless->enqueue("a a.");
  voiceless->finish();
  const auto plain = readAll(voiceless->frames());
  ASSERT_EQ(plain.size(), half);
  EXPECT_NE(plain[0].samples, frames[0].samples);
}

TEST_F(PocketTtsSessionTest, CancelAndAReaderThatStopsEndTheSessionWithoutError) {
  {
    auto s = session();
    s->enqueue("a a a a a a a a a a.");
    ASSERT_TRUE(s->frames().next());
    s->cancel();  // returns once generation has ended
    s->enqueue("a.");
    // What was already made, in order, then the normal end; nothing of the dropped piece.
    const auto rest = readAll(s->frames());
    for (size_t k = 0; k < rest.size(); ++k) {
      EXPECT_EQ(rest[k].frameIndex, int(k) + 1);
      EXPECT_EQ(rest[k].utteranceIndex, 0);
    }
  }
  {
    auto s = session();
    s->enqueue("a a a a a a a a a a.");
    ASSERT_TRUE(s->frames().next());
    s->frames().stop();
    EXPECT_FALSE(s->frames().next());
    s->enqueue("a.");
  }
  {
    // A session left waiting for text is ended by dropping it.
    auto s = session();
    ASSERT_NE(s, nullptr);
  }
}

TEST_F(PocketTtsSessionTest, ClonedVoicesNeedTheRowSpokenBeforeThem) {
  models = load(false);
  EXPECT_EQ(processingText([&] { session(cloned(125)); }),
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the Aurelo #592 fix).");
  auto withoutPrompt = session(PocketTtsVoiceData{});  // no prompt: nothing to prefill
  withoutPrompt->finish();
  EXPECT_TRUE(readAll(withoutPrompt->frames()).empty());
}

TEST_F(PocketTtsSessionTest, AChunkThatOverflowsTheCacheEndsTheFramesWithItsError) {
  // 500 voice rows leave too little room for this text.
  models.useCondPrefill = false;  // row by row through cond_step
  auto s = session(cloned(500));
  s->enqueue("a a a a a a a a a a a a a a a a.");
  s->finish();
  EXPECT_THROW(readAll(s->frames()), PocketTTSError);
}

}  // namespace
}  // namespace aurelo
