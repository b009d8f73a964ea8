/*
 * Runs the manager end to end against a small model pack written into a temporary home, so that
 * text goes in and WAV bytes, frames or voice files come out. The expected sizes follow from fixed
 * ratios: 1920 samples a frame, two bytes a sample and a 44-byte WAV header. Most cases install
 * the pack first, then build a manager, then initialize it; the refusal cases leave a step out on
 * purpose. Frame counts are exact because the pack's models speak until a limit stops them, either
 * the estimated frame bound or a full cache.
 */
#include "aurelo/tts/pocket/pocket_tts_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "foundation/file_io.h"
#include "support/pocket_tts_mimi_encoder_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

// Runs the action and hands back the kind of the PocketTTSError it throws, with the message copied
// out when text is given. An exception of another type is not caught here and fails the test
// through gtest. When nothing is thrown the failure is already recorded, and the kind returned
// after it just gives the function a value.
PocketTTSError::Kind errorKind(const std::function<void()>& action, std::string* text = nullptr) {
  try {
    action();
  } catch (const PocketTTSError& error) {
    if (text) *text = error.text();
    return error.kind();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return PocketTTSError::Kind::downloadFailed;
}

// Gives each test its own temporary home. The hub is built from tempHome, which is ready by then
// because the base class is constructed before the members.
class PocketTtsManagerTest : public support::TempHomeTest {
 protected:
  PocketTtsManagerTest() : hub(tempHome) {}

  fs::path cache() const { return tempHome.root() / "cache"; }
  fs::path repository() const { return cache() / "Models" / "pocket-tts"; }
  // Writes the pack into the cache folder that manager() passes on, under version and language
  // folders, and adds a voice file for the name manager() uses as its default. Tests that ask for
  // "nobody" rely on no such voice existing.
  void installPack() const {
    const fs::path root = repository() / "v2.1" / "english";
    testing::writePocketPack(root, 6);
    support::writeText(root / "constants_bin" / "alba.safetensors", testing::pocketVoiceFile(6, 2));
  }
  // Leaves precision and placement at their defaults; tests that need another placement construct
  // the manager themselves from the same cache().
  PocketTtsManager manager() const { return PocketTtsManager("alba", PocketTtsLanguage::english, cache()); }

  testing::FakeHub hub;
};

TEST_F(PocketTtsManagerTest, NothingIsSynthesisedBeforeInitializeOrAfterCleanup) {
  installPack();
  auto m = manager();
  EXPECT_FALSE(m.isAvailable());
  EXPECT_FALSE(m.isVoiceCloningAvailable());
  // Each lambda holds m by reference and runs while it is still uninitialized. The list covers the
  // overloads separately, so that an entry point which skipped the check would show up by itself.
  const auto refusals = std::vector<std::function<void()>>{
      [&] { m.synthesize("a a."); },
      [&] { m.synthesizeDetailed("a a."); },
      [&] { m.synthesizeStreaming("a a."); },
      [&] { m.synthesizeStreaming("a a.", PocketTtsVoiceData{}); },
      [&] { m.makeSession(); },
  };
  for (const auto& refused : refusals) {
    std::string text;
    EXPECT_EQ(errorKind(refused, &text), PocketTTSError::Kind::modelNotFound);
    EXPECT_EQ(text, "PocketTTS model not initialized");
  }
  m.initialize();
  EXPECT_TRUE(m.isAvailable());
  EXPECT_FALSE(m.synthesize("a.").empty());
  m.cleanup();
  EXPECT_FALSE(m.isAvailable());
  EXPECT_EQ(errorKind([&] { m.synthesize("a."); }), PocketTTSError::Kind::modelNotFound);
  // A cleanup is not final: a second initialize must bring the same object back to a speaking
  // state.
  m.initialize();
  EXPECT_FALSE(m.synthesize("a.").empty());
}

TEST_F(PocketTtsManagerTest, TextBecomesAudioOfTheExpectedLengthInTheDefaultVoice) {
  installPack();
  auto m = manager();
  m.initialize();
  const auto result = m.synthesizeDetailed("a a.");
  // No end-of-speech step is reported, so the run goes on to the estimated bound and the frame
  // count can be compared for equality rather than as a maximum.
  EXPECT_EQ(result.frameCount, S::estimateMaxFrames("a a."));
  EXPECT_EQ(result.samples.size(), size_t(result.frameCount) * 1920);
  // 44 bytes of WAV header plus two bytes for each 16-bit sample: one frame of 1920 samples would
  // give 44 + 3840 = 3884 bytes.
  EXPECT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
  EXPECT_FALSE(result.eosStep);
  EXPECT_EQ(m.synthesize("a a.", std::string("alba")).size(), result.audio.size());

  m.setDefaultVoice("nobody");  // asked of the store only when used
  EXPECT_ANY_THROW(m.synthesize("a a."));
  // The unknown default must not affect a call that names its own voice.
  EXPECT_NO_THROW(m.synthesize("a a.", std::string("alba")));
}

// Tries two failures at different depths, first an uninitialized manager and then an unknown voice
// on an initialized one. The older content must survive both, which holds only if the target is
// left alone until the audio exists.
TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesTheFileOnlyOnSuccess) {
  installPack();
  const fs::path out = tempHome.root() / "speech.wav";
  support::writeText(out, "an older take");
  auto m = manager();
  EXPECT_EQ(errorKind([&] { m.synthesizeToFile("a a.", out); }), PocketTTSError::Kind::modelNotFound);
  EXPECT_EQ(foundation::readFile(out), "an older take");

  m.initialize();
  EXPECT_ANY_THROW(m.synthesizeToFile("a a.", out, std::string("nobody")));
  EXPECT_EQ(foundation::readFile(out), "an older take");

  m.synthesizeToFile("a a.", out);
  const std::string wav = foundation::readFile(out);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.size(), 44 + 2 * size_t(S::estimateMaxFrames("a a.")) * 1920);
}

TEST_F(PocketTtsManagerTest, AFullCacheKeepsTheAudioOfEveryChunk) {
  // A long cloned voice leaves each chunk fewer cache positions than its
  // frame bound: every chunk speaks until the cache is full, on both the
  // step-model and the state-model placements.
  installPack();
  // The constants are loaded directly because the test needs the tokenizer to work out, outside
  // the manager, how many cache positions each chunk uses.
  const auto constants = PocketTtsConstantsLoader::load(repository() / "v2.1" / "english");
  // 1024 floats for each of 480 prompt positions, which fills most of the 512-position cache
  // before any text is added.
  const PocketTtsVoiceData voice{std::vector<float>(480 * 1024, 0.001f), 480, std::nullopt};
  const std::string text = "a a a. a a a a. a a.";
  const auto chunks = S::chunkTextWithMetadata(text, constants.tokenizer, 10, PocketTtsLanguage::english);
  ASSERT_EQ(chunks.size(), 3u);
  int frames = 0;
  for (const auto& chunk : chunks) {
    // Tokens are counted on the normalized text, since that is what occupies the cache, while the
    // frame bound below is estimated from the chunk's text before normalizing.
    const auto spoken = S::normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
    // The prompt and one further position take 481 of the 512 places, and the text takes the rest
    // of what is used. A text of 5 tokens would leave 512 - 486 = 26 frames.
    const int room = 512 - (1 + 480 + S::tokenCount(spoken.text, constants.tokenizer));
    // Makes sure that the cache is the limit being tested. If the frame bound were the smaller
    // one, the sum below would not describe where speech stops.
    ASSERT_LT(room, S::estimateMaxFrames(chunk.text));
    frames += room;
  }
  for (const auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::aneState}) {
    SCOPED_TRACE(int(placement));
    PocketTtsManager m("alba", PocketTtsLanguage::english, cache(), PocketTtsPrecision::fp16, placement);
    m.initialize();
    // The three chunks share one header, so 44 is added once to the samples of all their frames.
    // The final argument repeats the chunk limit of 10 used above; another limit could split the
    // text differently.
    EXPECT_EQ(m.synthesize(text, voice, 0.7f, false, 10).size(), 44 + 2 * size_t(frames) * 1920);
  }
}

TEST_F(PocketTtsManagerTest, StreamsAndSessionsComeThroughTheBoundStore) {
  installPack();
  auto m = manager();
  m.initialize();
  auto stream = m.synthesizeStreaming("a a. a a a.", std::nullopt, 0.7f, 4);
  int chunk = 0, frames = 0;
  while (auto frame = stream.next()) {
    // Chunk indexes may repeat but not fall, and a last index above zero proves that the text was
    // split into more than one chunk.
    EXPECT_GE(frame->chunkIndex, chunk);
    chunk = frame->chunkIndex;
    ++frames;
  }
  EXPECT_GT(chunk, 0);
  EXPECT_GT(frames, 0);

  auto session = m.makeSession(std::nullopt, 0.7f, 9);
  m.cleanup();  // a session handed out keeps working
  session->enqueue("a.");
  session->enqueue("a a.");
  session->finish();
  std::vector<int> utterances;
  // Runs of equal indexes collapse to one entry: 0, 0, 1, 1 becomes {0, 1}. A frame of the first
  // utterance arriving late would give {0, 1, 0} and fail the comparison.
  while (auto frame = session->frames().next())
    if (utterances.empty() || utterances.back() != *frame->utteranceIndex) utterances.push_back(*frame->utteranceIndex);
  EXPECT_EQ(utterances, (std::vector<int>{0, 1}));
}

TEST_F(PocketTtsManagerTest, ClonesWithoutInitializeAndKeepsClonedVoices) {
  installPack();
  support::PocketTtsMimiEncoderBuilder::write(repository() / "mimi_encoderv2.mlmodelc");
  auto m = manager();
  std::vector<float> samples(48000, 0.25f);
  const auto voice = m.cloneVoice(samples);
  // 48000 samples at 1920 a frame make 25 prompt positions.
  EXPECT_EQ(voice.promptLength, 25);
  const fs::path file = tempHome.root() / "voice.bin";
  m.saveClonedVoice(voice, file);
  const auto loaded = m.loadClonedVoice(file);
  EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);

  m.initialize();
  // The store reports the encoder as available only once loadIfNeeded has recorded the language
  // root, so this is asked after initialize although the cloning above worked without it.
  EXPECT_TRUE(m.isVoiceCloningAvailable());
  EXPECT_FALSE(m.synthesize("a a.", loaded).empty());
}

TEST_F(PocketTtsManagerTest, TheStatePlacementSpeaksThroughStateSessions) {
  installPack();
  PocketTtsManager m("alba", PocketTtsLanguage::english, cache(), PocketTtsPrecision::fp16,
                     PocketTtsModelPlacement::aneState);
  m.initialize();
  auto stream = m.synthesizeStreaming("a a.");
  int frames = 0;
  while (auto frame = stream.next()) {
    EXPECT_EQ(frame->utteranceIndex, 0);
    // The increment inside the check both requires indexes to run 0, 1, 2 without gaps and counts
    // the frames for the comparison after the loop.
    EXPECT_EQ(frame->frameIndex, frames++);
  }
  EXPECT_EQ(frames, S::estimateMaxFrames("a a."));
  EXPECT_EQ(m.synthesizeDetailed("a a.").frameCount, frames);

  auto blank = m.synthesizeStreaming("   ");  // a session ignores blank pieces
  EXPECT_FALSE(blank.next());

  // Speaks the same two utterances through a new session each time, so that two results can differ
  // only by seed or voice. A null voice selects the manager's default.
  auto speak = [&](std::uint64_t seed, const PocketTtsVoiceData* voice) {
    auto session = voice ? m.makeSession(*voice, 0.7f, seed) : m.makeSession(std::nullopt, 0.7f, seed);
    session->enqueue("a.");
    session->enqueue("a a.");
    session->finish();
    std::vector<S::AudioFrame> all;
    while (auto frame = session->frames().next()) all.push_back(std::move(*frame));
    return all;
  };
  const auto first = speak(3, nullptr), again = speak(3, nullptr);
  // The same seed must repeat the audio exactly, across separate sessions of one manager.
  EXPECT_EQ(first, again);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().utteranceIndex, 1);
  EXPECT_EQ(first.size(), size_t(S::estimateMaxFrames("a.") + S::estimateMaxFrames("a a.")));

  const PocketTtsVoiceData cloned{std::vector<float>(3 * 1024, 0.01f), 3, std::nullopt};
  const auto clonedFrames = speak(3, &cloned);
  // Both voices run to the same frame bound, so the lengths agree and the cloned prompt shows in
  // the sample values alone.
  ASSERT_EQ(clonedFrames.size(), first.size());
  EXPECT_NE(clonedFrames.front().samples, first.front().samples);
}

// Calls the static synthesizer directly, with no manager to bind a store. The error is
// processingFailed here, not the modelNotFound of an uninitialized manager, and it names the
// missing context even though the voice passed is empty.
TEST_F(PocketTtsManagerTest, WithoutABoundStoreTheSynthesiserRefusesBeforeAnyModel) {
  const PocketTtsVoiceData voice;
  const auto refusals = std::vector<std::function<void()>>{
      [] { S::synthesize("a.", std::string("alba"), 0.7f, 1, false, 50, PocketTtsLanguage::english); },
      [&] { S::synthesize("a.", voice, 0.7f, 1, false, 50, PocketTtsLanguage::english); },
      [] { S::synthesizeStreaming("a.", std::string("alba"), 0.7f, 1, 50, PocketTtsLanguage::english); },
      [&] { S::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english); },
  };
  for (const auto& refused : refusals) {
    std::string text;
    EXPECT_EQ(errorKind(refused, &text), PocketTTSError::Kind::processingFailed);
    EXPECT_EQ(text, "PocketTtsSynthesizer requires a model store context.");
  }
}

TEST_F(PocketTtsManagerTest, ClonesALibriVoxRecordingIntoAVoiceFile) {
  const fs::path clip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0920.wav";
  // The recording comes from a system package, so a machine without it skips the test instead of
  // failing.
  if (!fs::exists(clip)) GTEST_SKIP() << "no LibriVox clip (Debian's pocketsphinx-testdata)";
  installPack();
  support::PocketTtsMimiEncoderBuilder::write(repository() / "mimi_encoderv2.mlmodelc");
  auto m = manager();
  const fs::path file = tempHome.root() / "librivox.voice";
  const auto voice = m.cloneVoiceToFile(clip, file);
  EXPECT_GT(voice.promptLength, 12);  // more than a second of speech
  // The file holds the bare prompt with no header: 1024 floats of 4 bytes are 4096 bytes a
  // position, so 13 positions take 53248 bytes.
  EXPECT_EQ(fs::file_size(file), size_t(voice.promptLength) * 4096);
  m.initialize();
  auto session = m.makeSession(m.loadClonedVoice(file), 0.7f, 1);
  session->enqueue("a a.");
  session->finish();
  int frames = 0;
  while (session->frames().next()) ++frames;
  EXPECT_EQ(frames, S::estimateMaxFrames("a a."));
}

}  // namespace
}  // namespace aurelo
