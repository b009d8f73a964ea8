#include "aurelo/tts/pocket/pocket_tts_session.h"

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::processingText;

using S = PocketTtsSynthesizer;
using Frame = S::AudioFrame;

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
    testing::writeAccentTokenizer(root);
    return testing::loadPocketModels(root, 6);
  }

  std::unique_ptr<PocketTtsSession> session(PocketTtsVoiceData voice = cloned(2), std::uint64_t seed = 5) {
    return makePocketTtsSession(voice, 0.7f, seed, PocketTtsLanguage::english, models);
  }

  static PocketTtsVoiceData cloned(int rows) {
    return PocketTtsVoiceData{std::vector<float>(size_t(rows) * 1024, 0.001f), rows, std::nullopt};
  }

  // A complete setup of the state variant, speaking a cloned voice of two rows.
  PocketTtsSession::Setup stateSetup() {
    PocketTtsSession::Setup made;
    made.models.constants = models.constants;
    made.models.mimiModel = models.mimiModel;
    made.models.mimiKeys = models.mimiKeys;
    made.models.languageRoot = models.languageRoot;
    made.mimiState = S::loadMimiInitialState(models.languageRoot, models.mimiKeys);
    made.bosEmb = S::createBosEmbedding(models.constants->bosEmbedding);
    coreml::MLModelConfiguration prefill, generate;
    prefill.functionName = "prefill";
    generate.functionName = "generate";
    const auto package = models.languageRoot / "pocket_state.mlmodelc";
    made.stateModels = PocketTtsStateModels{coreml::MLModel::load(package, prefill),
                                            coreml::MLModel::load(package, generate)};
    made.stateVoiceData = cloned(2);
    return made;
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

TEST_F(PocketTtsSessionTest, CancelEndsTheFramesAndDropsWhatIsNotBegun) {
  {
    auto s = session();
    s->enqueue("a a a a a a a a a a.");
    s->enqueue("a a.");  // given, but not begun when the cancel comes
    ASSERT_TRUE(s->frames().next());
    s->cancel();  // returns once generation has ended
    s->enqueue("a.");  // after cancel(): dropped
    // What was already made, in order, then the normal end; nothing of the
    // piece not yet begun, nor of the dropped one.
    const auto rest = readAll(s->frames());
    ASSERT_LT(rest.size(), size_t(S::estimateMaxFrames("a a a a a a a a a a.")));
    for (size_t k = 0; k < rest.size(); ++k) {
      EXPECT_EQ(rest[k].frameIndex, int(k) + 1);
      EXPECT_EQ(rest[k].utteranceIndex, 0);
    }
    EXPECT_FALSE(s->frames().next());
  }
  {
    auto s = session();
    s->enqueue("a a a a a a a a a a.");
    ASSERT_TRUE(s->frames().next());
    s->frames().stop();
    EXPECT_FALSE(s->frames().next());
    s->enqueue("a.");
    s->finish();
    EXPECT_FALSE(s->frames().next());
  }
  {
    // A session left waiting for text is ended by dropping it.
    auto s = session();
    ASSERT_NE(s, nullptr);
  }
}

TEST_F(PocketTtsSessionTest, StoppingFromSeveralThreadsAtOnceEndsItOnce) {
  // Cancels and reader stops race one another; each returns once the
  // generation has ended, and none waits on a thread already joined.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto s = session();
    s->enqueue("a a a a a a a a a a a a a a a a a a a a.");
    ASSERT_TRUE(s->frames().next());
    std::vector<std::thread> stoppers;
    std::latch start(4);
    for (int k = 0; k < 4; ++k)
      stoppers.emplace_back([&, k] {
        start.arrive_and_wait();
        if (k % 2) {
          s->cancel();
        } else {
          s->frames().stopProducer();
        }
      });
    for (auto& t : stoppers) t.join();
    s->frames().stop();
    EXPECT_FALSE(s->frames().next());
  }
}

TEST_F(PocketTtsSessionTest, AnIncompleteSetupOfEitherVariantIsRefusedWhenItIsBuilt) {
  using Setup = PocketTtsSession::Setup;
  const auto withoutBosRow = load(false).constants;
  auto setup = [&](bool state) {
    Setup made = state ? stateSetup() : Setup{};
    if (!state) {
      made.models = models;
      made.voiceKVSnapshot = S::emptyKVCacheState(6, false);
      made.mimiState = S::loadMimiInitialState(models.languageRoot, models.mimiKeys);
      made.bosEmb = S::createBosEmbedding(models.constants->bosEmbedding);
    }
    return made;
  };
  for (const bool state : {false, true}) {
    SCOPED_TRACE(state ? "state" : "io");
    auto complete = std::make_unique<PocketTtsSession>(setup(state));
    complete->enqueue("a.");
    complete->finish();
    EXPECT_EQ(readAll(complete->frames()).size(), size_t(S::estimateMaxFrames("a.")));
  }
  const std::string io = "PocketTTS session misconfigured: IO models missing";
  const std::string functions = "PocketTTS state session missing multifunction models";
  const std::string shared = "PocketTTS state session missing Mimi decoder or constants";
  // Where the breakage lies: the IO variant's models (which every entry
  // reads), the rest of its setup, or the state variant's setup.
  enum Part { inIoModels, inIoSetup, inStateSetup };
  struct Case {
    const char* name;
    Part part;
    std::function<void(Setup&)> breakage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cond model", inIoModels, [](auto& s) { s.models.condModel.reset(); }, io},
      {"step model", inIoModels, [](auto& s) { s.models.stepModel.reset(); }, io},
      {"flow model", inIoModels, [](auto& s) { s.models.flowModel.reset(); }, io},
      {"mimi model", inIoModels, [](auto& s) { s.models.mimiModel.reset(); }, io},
      {"constants", inIoModels, [](auto& s) { s.models.constants.reset(); }, io},
      {"cond names", inIoModels, [](auto& s) { s.models.condLayerKeys = {}; }, io},
      {"flowlm names", inIoModels, [](auto& s) { s.models.flowlmLayerKeys = {}; }, io},
      {"voice cache", inIoSetup, [](auto& s) { s.voiceKVSnapshot = {}; }, io},
      {"bos", inIoSetup, [](auto& s) { s.bosEmb.reset(); }, io},
      {"prefill function", inStateSetup, [](auto& s) { s.stateModels->prefill.reset(); }, functions},
      {"generate function", inStateSetup, [](auto& s) { s.stateModels->generate.reset(); }, functions},
      {"both functions", inStateSetup, [](auto& s) { s.stateModels = PocketTtsStateModels{}; }, functions},
      {"voice", inStateSetup, [](auto& s) { s.stateVoiceData.reset(); }, "PocketTTS state session missing voice data"},
      {"row before the voice", inStateSetup, [&](auto& s) { s.models.constants = withoutBosRow; },
       "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
       "(Aurelo #592 fix)."},
      {"short prompt", inStateSetup, [](auto& s) { s.stateVoiceData->promptLength = 3; },
       "voice prompt has 2048 floats, expected 3072"},
      {"state mimi model", inStateSetup, [](auto& s) { s.models.mimiModel.reset(); }, shared},
      {"state constants", inStateSetup, [](auto& s) { s.models.constants.reset(); }, shared},
      {"state bos", inStateSetup, [](auto& s) { s.bosEmb.reset(); }, shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = setup(c.part == inStateSetup);
    c.breakage(broken);
    const auto brokenModels = broken.models;
    EXPECT_EQ(processingText([&] { PocketTtsSession{std::move(broken)}; }), c.text);
    if (c.part != inIoModels) continue;
    // The two other entries of the IO variant check the same models before
    // they read any of them.
    EXPECT_EQ(processingText([&] { makePocketTtsSession(cloned(2), 0.7f, 5, PocketTtsLanguage::english, brokenModels); }),
              io);
    EXPECT_EQ(processingText([&] {
                PocketTtsStreamingGenerator("a.", cloned(2), 0.7f, 5, 50, PocketTtsLanguage::english, brokenModels);
              }),
              io);
  }

  // Without a cond_prefill model of its own, cond_step prefills the rows.
  models.condPrefillModel.reset();
  auto session = makePocketTtsSession(cloned(2), 0.7f, 5, PocketTtsLanguage::english, models);
  session->enqueue("a.");
  session->finish();
  EXPECT_EQ(readAll(session->frames()).size(), size_t(S::estimateMaxFrames("a.")));
  auto stream = makeFrameStream(
      PocketTtsStreamingGenerator("a.", cloned(2), 0.7f, 5, 50, PocketTtsLanguage::english, models));
  EXPECT_EQ(readAll(stream).size(), size_t(S::estimateMaxFrames("a.")));
}

TEST_F(PocketTtsSessionTest, TheStateVariantMakesItsVoiceSnapshotOncePerSession) {
  const auto capture = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(capture);
  auto s = std::make_unique<PocketTtsSession>(stateSetup());
  s->enqueue("a a.");
  s->enqueue("a.");
  s->finish();
  const auto frames = readAll(s->frames());
  ASSERT_EQ(frames.size(), size_t(S::estimateMaxFrames("a a.") + S::estimateMaxFrames("a.")));
  EXPECT_EQ(frames.back().utteranceIndex, 1);
  std::vector<std::string> ready;
  for (const auto& e : capture->entries())
    if (e.message.rfind("Session state voice snapshot ready at position ", 0) == 0) ready.push_back(e.message);
  // The row spoken before the voice and its two prompt rows.
  EXPECT_EQ(ready, std::vector<std::string>{"Session state voice snapshot ready at position 3"});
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

TEST_F(PocketTtsSessionTest, AFullCacheEndsTheChunkThereAndTheSessionSpeaksOn) {
  // 480 voice rows leave each piece fewer positions than its frame bound.
  const auto capture = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(capture);
  const std::vector<std::string> pieces = {"a a a.", "a a a a a."};
  auto room = [&](const std::string& piece, int voiceRows) {
    const auto spoken = S::normalizeText(piece, false, PocketTtsLanguage::english);
    return 512 - (1 + voiceRows + S::tokenCount(spoken.text, models.constants->tokenizer));
  };
  auto s = session(cloned(480));
  for (const auto& piece : pieces) s->enqueue(piece);
  s->finish();
  std::vector<int> frames(pieces.size(), 0);
  for (const auto& frame : readAll(s->frames())) ++frames[size_t(*frame.utteranceIndex)];
  for (size_t u = 0; u < pieces.size(); ++u) {
    SCOPED_TRACE(pieces[u]);
    ASSERT_LT(room(pieces[u], 480), S::estimateMaxFrames(pieces[u]));
    EXPECT_EQ(frames[u], room(pieces[u], 480));
  }
  const auto entries = capture->entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const oslog::LogEntry& e) {
    return e.message.find("Session chunk 0 reached the end of the KV cache") != std::string::npos;
  }));

}

TEST_F(PocketTtsSessionTest, ALongWordIsKeptWholeWhereItFitsBesideTheVoiceAndCutWhereItDoesNot) {
  // A word of 60 tokens fits beside the voice and is one chunk as it
  // stands; one of 600 characters fits beside no voice and is cut between
  // its characters into chunks of its own. Either way the piece, the
  // sentences after the word and the next piece are spoken, in both variants.
  const auto& tokenizer = models.constants->tokenizer;
  const auto rows = testing::longWordRows();
  ASSERT_EQ(S::tokenCount(rows[0].word, tokenizer), 60);
  ASSERT_GE(1 + 2 + S::tokenCount(rows[1].word, tokenizer), 512);
  const auto room = S::voiceRoom(S::voicePosition(cloned(2)), PocketTtsLanguage::english);
  for (const auto& row : rows) {
    const std::string piece = "a a a. See " + row.word + " now. a a.";
    const auto chunks = S::chunkTextWithMetadata(piece, tokenizer, PocketTtsConstants::maxTokensPerChunk,
                                                 PocketTtsLanguage::english, room);
    const bool wordWhole =
        std::any_of(chunks.begin(), chunks.end(), [&](const auto& chunk) { return chunk.text == row.word; });
    EXPECT_EQ(wordWhole, row.whole) << row.name;
    if (!row.whole) {
      EXPECT_GE(chunks.size(), size_t(3 + 592 / 50));
    }
    for (const bool state : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (state ? ", state" : ", cache"));
      auto s = state ? std::make_unique<PocketTtsSession>(stateSetup()) : session();
      s->enqueue("a.");
      s->enqueue(piece);
      s->enqueue("a.");
      s->finish();
      std::set<std::pair<int, int>> spoken;  // utterance, chunk
      for (const auto& frame : readAll(s->frames())) {  // ends without an error
        spoken.insert({*frame.utteranceIndex, frame.chunkIndex});
        if (frame.utteranceIndex == 1) {
          EXPECT_EQ(frame.chunkCount, int(chunks.size()));
        }
      }
      std::set<std::pair<int, int>> expected{{0, 0}, {2, 0}};
      for (int c = 0; c < int(chunks.size()); ++c) expected.insert({1, c});
      EXPECT_EQ(spoken, expected);
    }
  }
}

TEST_F(PocketTtsSessionTest, AChunkWithoutRoomBesideTheVoiceEndsTheFramesWithAnErrorNamingIt) {
  // Passed over, such a chunk would be lost without a sound: a piece of one
  // character of 601 scalars, which no cut can shorten, would give no audio
  // and no error. What came before it is kept, nothing after it is spoken.
  std::string character = "a";
  for (int k = 0; k < 600; ++k) character += "\u0301";
  struct Case {
    const char* name;
    bool state;
    int voiceRows;
    std::string piece;
  };
  const Case cases[] = {
      {"long character", false, 2, character},
      {"long character, state", true, 2, character},
      {"crowded voice", false, 500, "a a a."},
      {"crowded voice, state", true, 500, "a a a."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = stateSetup();
    setup.stateVoiceData = cloned(c.voiceRows);
    auto s = c.state ? std::make_unique<PocketTtsSession>(std::move(setup)) : session(cloned(c.voiceRows));
    s->enqueue("a.");
    s->enqueue(c.piece);
    s->enqueue("a.");
    s->finish();
    std::vector<Frame> frames;
    const std::string text = processingText([&] {
      while (auto frame = s->frames().next()) frames.push_back(std::move(*frame));
    });
    const auto spoken = S::normalizeText(c.piece, false, PocketTtsLanguage::english);
    const int tokens = S::tokenCount(spoken.text, models.constants->tokenizer);
    EXPECT_EQ(text, "Session chunk 0 does not fit the KV cache: " + std::to_string(tokens) +
                        " text token(s) after the voice at position " + std::to_string(c.voiceRows + 1) +
                        " of 512 leave no room to speak it");
    // The piece before it, up to its frame bound or the end of the cache.
    const int before = S::tokenCount(S::normalizeText("a.", false, PocketTtsLanguage::english).text,
                                     models.constants->tokenizer);
    EXPECT_EQ(int(frames.size()), std::min(S::estimateMaxFrames("a."), 512 - (1 + c.voiceRows + before)));
    for (const auto& frame : frames) EXPECT_EQ(frame.utteranceIndex, 0);
  }
}

}  // namespace
}  // namespace aurelo
