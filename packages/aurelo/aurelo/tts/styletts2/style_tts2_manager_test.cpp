/*
 * Drives the manager from end to end against small built models, a fake hub and a temporary home
 * directory. The fixture writes a short reference recording and points a CPU-only manager at a
 * models folder under that home; a test then installs files or fills the hub, initialises, and
 * speaks. Results are checked mainly by length, since the built models give a fixed number of
 * samples per token, and by exact equality where two routes must agree. Failures are checked by
 * error kind or text, and fallbacks through the captured log.
 */
#include "aurelo/tts/styletts2/style_tts2_manager.h"

#include <gtest/gtest.h>

#include <limits>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/shared/phoneme_chunker.h"
#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_text_cleaner.h"
#include "audio/audio_file.h"
#include "log/log_sink.h"
#include "support/g2p_model_builder.h"
#include "support/styletts2_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
namespace C = StyleTTS2Constants;
using support::StyleTTS2ModelBuilder;
using Kind = StyleTTS2Error::Kind;

// One entry in each table, which is what the logged counts are checked against. The O in "hello"
// is spoken as the two symbols o and ʊ, so the word comes to five symbols.
constexpr const char* kLexicon = R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"A": ["A"]}})";
constexpr int kSamplesPerToken = StyleTTS2ModelBuilder::kFramesPerToken * StyleTTS2ModelBuilder::kSamplesPerFrame;

// The pad counts as a token, and the tail is trimmed once per synthesised chunk, so text of
// several chunks has to be summed chunk by chunk.
size_t expectedSamples(size_t tokens) { return tokens * kSamplesPerToken - C::tailTrimSamples; }

// Returns the kind of the StyleTTS2Error that the call throws. Another exception type passes
// through and fails the test. When nothing is thrown the failure is already recorded, and the
// returned kind is one that no test here expects.
Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const StyleTTS2Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return Kind::modelFileNotFound;
}

class StyleTTS2ManagerTest : public support::TempHomeTest {
 protected:
  // 2400 samples at 24 kHz are 0.1 s of a constant level, enough for nine mel frames.
  StyleTTS2ManagerTest() : hub(tempHome), capture(std::make_shared<oslog::CaptureSink>()), scoped(capture) {
    const std::vector<uint8_t> wav = AudioWAV::data(std::vector<float>(2400, 0.25f), 24000, false);
    support::writeText(reference(), std::string(wav.begin(), wav.end()));
  }

  fs::path root() const { return tempHome.root() / "models"; }
  // Lies under the home directory and not under root(): the G2P files and the lexicon have a fixed
  // place that the manager's own directory does not move.
  fs::path kokoro() const { return tempHome.home() / ".cache" / "aurelo" / "Models" / "kokoro"; }
  fs::path reference() const { return tempHome.root() / "reference.wav"; }

  // Everything in place, so initialize() needs no hub.
  void install(const char* lexicon = kLexicon) {
    StyleTTS2ModelBuilder::write(root() / "styletts2");
    support::G2PModelBuilder::writeEnglish(kokoro(), support::G2PModelBuilder::lettersAsPhonemes());
    support::writeText(kokoro() / "us_lexicon_cache.json", lexicon);
  }

  // Looks for a substring in entries of the manager's own category, so the same words logged by
  // another component do not count.
  bool logged(const std::string& text) const {
    for (const auto& e : capture->entries())
      if (e.category == "StyleTTS2Manager" && e.message.find(text) != std::string::npos) return true;
    return false;
  }

  // Reference, alpha, beta and seed are fixed, so two calls with the same text can be compared
  // sample by sample.
  std::vector<float> speak(const std::string& text) { return manager.synthesize(text, reference(), 0.3f, 0.7f, 5); }

  testing::FakeHub hub;
  std::shared_ptr<oslog::CaptureSink> capture;
  oslog::ScopedSink scoped;
  // Declared last, so it is built after the hub and the log sink are in place and destroyed before
  // them.
  StyleTTS2Manager manager{root(), coreml::MLComputeUnits::cpuOnly};
};

TEST_F(StyleTTS2ManagerTest, EveryCallBeforeInitializeOrAfterCleanupIsRefused) {
  // One call per public way in. The arguments are well formed (the mel is one frame of 80 bands),
  // so the refusal can only come from the missing initialisation.
  const std::function<void()> calls[] = {
      [&] { speak("hello"); },
      [&] { manager.synthesizeIPA("a", reference(), 0.3f, 0.7f, 1); },
      [&] { manager.synthesize(std::vector<int32_t>{0, 1}, reference(), 0.3f, 0.7f, 1); },
      [&] { manager.synthesize(std::vector<int32_t>{0, 1}, std::vector<float>(80, 0), 1, 0.3f, 0.7f, 1); },
      [&] { manager.referenceMel(reference()); },
  };
  for (const auto& call : calls) EXPECT_EQ(kindOf(call), Kind::notInitialized);
  install();
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  for (const auto& call : calls) EXPECT_EQ(kindOf(call), Kind::notInitialized);
  // cleanup() is not final: a second initialize() brings the same manager back.
  manager.initialize();
  EXPECT_EQ(speak("hello").size(), expectedSamples(6));
}

TEST_F(StyleTTS2ManagerTest, TextIpaAndIdsBecomeAudioOfTheirLength) {
  install();
  manager.initialize();
  // The repeated call must leave a ready manager as it is.
  manager.initialize();
  EXPECT_TRUE(logged("Loaded Misaki lexicon cache: 1 lower entries, 1 case-sensitive entries"));
  // "hello" is the pad and h ə l o ʊ.
  EXPECT_EQ(speak("hello").size(), expectedSamples(6));
  // Empty IPA still carries the pad, so one token is spoken.
  EXPECT_EQ(manager.synthesizeIPA("", reference(), 0.3f, 0.7f, 5).size(), expectedSamples(1));
  // Ready ids get no pad: two ids give two tokens' worth of samples.
  EXPECT_EQ(manager.synthesize(std::vector<int32_t>{43, 44}, reference(), 0.3f, 0.7f, 5).size(), expectedSamples(2));

  const auto mel = manager.referenceMel(reference());
  EXPECT_EQ(mel.frames, 2400 / 300 + 1);
  // Passing the mel in must match reading the file exactly, because both routes end in the same
  // chain with the same seed.
  EXPECT_EQ(manager.synthesize(std::vector<int32_t>{43, 44}, mel.mel, mel.frames, 0.3f, 0.7f, 5),
            manager.synthesize(std::vector<int32_t>{43, 44}, reference(), 0.3f, 0.7f, 5));
  EXPECT_EQ(kindOf([&] { manager.referenceMel(tempHome.root() / "missing.wav"); }), Kind::unsupportedReferenceAudio);
}

TEST_F(StyleTTS2ManagerTest, LongTextIsSpokenChunkByChunk) {
  install();
  manager.initialize();
  std::string text;
  for (int i = 0; i < 90; ++i) text += "hello, ";
  // Seven characters: five phonemes, a space and the comma. Ninety of them joined by single spaces
  // make 90 × 7 + 89 = 719 characters, more than two chunks of 255 can hold.
  const std::string ipa = "h\u0259lo\u028A ,";
  std::string spoken;
  for (int i = 0; i < 90; ++i) spoken += (i ? " " : "") + ipa;
  const auto chunks = PhonemeChunker::chunk(spoken, C::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation);
  ASSERT_GE(chunks.size(), 3u);
  std::vector<float> joined;
  for (const auto& chunk : chunks) {
    const auto part = manager.synthesizeIPA(chunk, reference(), 0.3f, 0.7f, 5);
    EXPECT_EQ(part.size(), expectedSamples(StyleTTS2TextCleaner::encode(chunk, true).size()));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // Exact equality shows that every chunk uses the same reference and seed, and that nothing is
  // blended or inserted at the joins.
  EXPECT_EQ(speak(text), joined);
}

TEST_F(StyleTTS2ManagerTest, OverLongIpaAndSilentReferencesAreRefused) {
  install();
  manager.initialize();
  try {
    // 300 symbols and the pad make 301 tokens, past the largest bucket.
    manager.synthesizeIPA(std::string(300, 'a'), reference(), 0.3f, 0.7f, 5);
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.description(), "No StyleTTS2 token-axis bucket fits 301 tokens (max bucket = 256).");
  }
  // The longest IPA that fits: 255 symbols and the pad fill the 256 bucket exactly.
  EXPECT_EQ(manager.synthesizeIPA(std::string(255, 'a'), reference(), 0.3f, 0.7f, 5).size(), expectedSamples(256));
  // Blank text leaves no phonemes and is spoken as the pad alone.
  EXPECT_EQ(speak(" ").size(), expectedSamples(1));
  support::writeText(tempHome.root() / "noise.wav", "not audio");
  try {
    manager.synthesize("hello", tempHome.root() / "noise.wav", 0.3f, 0.7f, 5);
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.kind(), Kind::unsupportedReferenceAudio);
  }
}

// The intake rule every model input of audio follows: a reference with one
// sample that is not finite, or far out of range, is refused whole.
TEST_F(StyleTTS2ManagerTest, AReferenceWithSamplesOutOfRangeIsRefused) {
  install();
  manager.initialize();
  // 1e20 is a finite float, so a test for NaN and infinity alone would let it through.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), 1e20f, -1e20f}) {
    SCOPED_TRACE(bad);
    std::vector<float> samples(2400, 0.25f);
    // A single bad sample in the middle, with good ones on both sides.
    samples[1200] = bad;
    const fs::path wav = tempHome.root() / "bad.wav";
    // Written as float samples, since integer PCM could hold neither NaN nor 1e20.
    audio::writeAudioFile(wav, samples, 1, 24000, audio::AudioFileType::wavFloat);
    try {
      manager.synthesize("hello", wav, 0.3f, 0.7f, 5);
      ADD_FAILURE() << "spoke";
    } catch (const StyleTTS2Error& e) {
      EXPECT_EQ(e.kind(), Kind::unsupportedReferenceAudio);
      EXPECT_EQ(e.description(),
                std::string("StyleTTS2 reference audio could not be loaded: ") + kNonFiniteSamplesMessage);
    }
    EXPECT_THROW(manager.referenceMel(wav), StyleTTS2Error);
  }
  // The refusals leave the manager usable with a good reference.
  EXPECT_EQ(speak("hello").size(), expectedSamples(6));
}

TEST_F(StyleTTS2ManagerTest, AnUnreadableLexiconLeavesTheG2PPath) {
  // Valid JSON, but without the tables a lexicon needs, so loading it fails while the G2P files
  // are intact.
  install("{}");
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  // The message is matched in two pieces, which leaves the reason between the brackets open.
  EXPECT_TRUE(logged("Lexicon cache load failed ("));
  EXPECT_TRUE(logged("); falling back to G2P-only path"));
  // G2P spells "hi" as its letters' phonemes: h and the diphthong of I.
  EXPECT_EQ(speak("hi").size(), expectedSamples(1 + 3));
}

TEST_F(StyleTTS2ManagerTest, MissingModelsFailInitialize) {
  // One model is left out and the hub holds no files, so the gap cannot be filled.
  StyleTTS2ModelBuilder::write(root() / "styletts2", {.omit = {"decoder_pre_fp16.mlmodelc"}});
  EXPECT_EQ(kindOf([&] { manager.initialize(); }), Kind::downloadFailed);
  EXPECT_FALSE(manager.isAvailable());
  // The factory passes the error on and hands out no half-made manager.
  EXPECT_EQ(kindOf([&] { StyleTTS2Manager::downloadAndCreate(root(), coreml::MLComputeUnits::cpuOnly); }),
            Kind::downloadFailed);
}

// The G2P files go where the shared G2P model reads them, even when the
// models come from a folder of the caller's.
TEST_F(StyleTTS2ManagerTest, G2PFilesAreFetchedWhereTheModelReadsThem) {
  StyleTTS2ModelBuilder::write(root() / "styletts2");
  // The G2P files are built in a staging folder and served from the hub, so their presence in the
  // cache later proves a download.
  const fs::path staging = tempHome.root() / "g2p";
  support::G2PModelBuilder::writeEnglish(staging, support::G2PModelBuilder::lettersAsPhonemes());
  for (const auto& [path, bytes] : StyleTTS2ModelBuilder::files(staging))
    hub.addFile("Sonhaus/kokoro-82m-coreml", path, bytes);
  hub.addFile("Sonhaus/kokoro-82m-coreml", "us_lexicon_cache.json", kLexicon);
  // Hides the fixture's manager, which stays uninitialised in this test.
  const auto manager = StyleTTS2Manager::downloadAndCreate(root(), coreml::MLComputeUnits::all);
  EXPECT_TRUE(fs::exists(kokoro() / "G2PEncoder.mlmodelc" / "model.mil"));
  EXPECT_FALSE(fs::exists(root() / "kokoro"));
  EXPECT_EQ(manager->synthesize("hello", reference(), 0.3f, 0.7f, 5).size(), expectedSamples(6));
}

}  // namespace
}  // namespace aurelo
