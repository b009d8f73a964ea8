/*
 * Runs the manager end to end against a fake hub and small generated models whose output can be
 * computed by hand. The fixture serves models, voices, G2P files and lexicon, and
 * expectedSamples() recomputes the chain's audio from phonemes, voice row and speed. Most checks
 * compare samples exactly, so a wrong phoneme, row, voice or duration shows up. Other tests cover
 * chunking, missing assets, the disk cache, cleanup and overlapping calls.
 */
#include "aurelo/tts/kokoro/kokoro_ane_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "aurelo/download/asset_downloader.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_test_util.h"
#include "log/log_sink.h"
#include "support/g2p_model_builder.h"
#include "support/kokoro_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::kokoroError;

namespace fs = std::filesystem;
using support::KokoroModelBuilder;

constexpr const char* kRepo = "Sonhaus/kokoro-82m-coreml";
constexpr float kVoiceOffset = 8;  // am_adam's rows differ from af_heart's by this

// Phoneme symbols of the stand-in vocabulary: the lexicon's and the capitals
// the stand-in G2P model writes.
std::map<std::string, int> vocabulary() {
  std::map<std::string, int> vocab = {{"h", 50}, {"ə", 83}, {"l", 54}, {"O", 31}, {"w", 65}, {"ɜ", 87},
                                      {"d", 46}, {" ", 16}, {",", 3},  {".", 4},  {"!", 5}};
  // The loop assigns over earlier entries, so "A" is 100 and "O" ends as 114 rather than 31.
  // Models and expected values both read this map, which keeps them in step.
  for (int k = 0; k < 26; ++k) vocab[std::string(1, char('A' + k))] = 100 + k;
  return vocab;
}

class KokoroManagerTest : public support::TempHomeTest {
 protected:
  KokoroManagerTest() : hub(tempHome) { tempHome.setEnv("CI", std::nullopt); }

  // The variant's models, vocabulary and voices, the G2P files and the
  // lexicon, all on the hub.
  void serve(const support::KokoroModelOptions& options, const std::string& variantFolder = "ANE",
             bool lexicon = true) {
    // One staging folder per variant, so a test that serves two variants does not mix their files.
    const fs::path staging = tempHome.root() / ("staging-" + variantFolder);
    KokoroModelBuilder::write(staging, options);
    // The "ANE" variant keeps its voice files beside the models, the other folders under voices/.
    const std::string voices = variantFolder == "ANE" ? "" : "voices/";
    support::writeText(staging / (voices + "af_heart.bin"), KokoroModelBuilder::voicePack());
    support::writeText(staging / (voices + "jf_alpha.bin"), KokoroModelBuilder::voicePack());
    support::writeText(staging / (voices + "am_adam.bin"), KokoroModelBuilder::voicePack(kVoiceOffset));
    for (const auto& [path, bytes] : KokoroModelBuilder::files(staging))
      hub.addFile(kRepo, variantFolder + "/" + path, bytes);
    const fs::path g2p = tempHome.root() / "staging-g2p";
    support::G2PModelBuilder::writeEnglish(g2p, support::G2PModelBuilder::lettersAsPhonemes());
    // G2P files are added at the repository root without the variant folder, as is the lexicon.
    for (const auto& [path, bytes] : KokoroModelBuilder::files(g2p)) hub.addFile(kRepo, path, bytes);
    if (lexicon) serveLexicon();
  }
  // Separate from serve() so that a test can start without the lexicon and add it later.
  void serveLexicon() {
    hub.addFile(kRepo, "us_lexicon_cache.json",
                R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "l", "d"]}, "caseSensitive": {"A": ["A"]}})");
  }

  // Durations grow with the id, so a wrong id changes the length as well as the values.
  static support::KokoroModelOptions shortFrames() {
    support::KokoroModelOptions options;
    options.vocab = vocabulary();
    options.durationPerId = 0.05f;
    options.durationOffset = 1;
    return options;
  }

  // Returned as a fresh temporary, which C++17 builds in place; the manager is not copyable. It
  // points to the fixture's `g2p`, which outlives it.
  KokoroAneManager manager(KokoroAneVariant variant = KokoroAneVariant::english,
                           std::optional<std::string> defaultVoice = std::nullopt) {
    return KokoroAneManager(variant, {.defaultVoice = defaultVoice,
                                      .computeUnits = KokoroAneComputeUnits::cpuOnly(),
                                      .g2pModel = &g2p});
  }

  // The samples the stand-in chain gives for `phonemes` with the voice row
  // of their length, durations (id * perId + offset) / speed.
  static std::vector<float> expectedSamples(const std::string& phonemes, const support::KokoroModelOptions& o,
                                            float speed = 1, float voiceOffset = 0, std::optional<int> row = {}) {
    const auto vocab = o.vocab;
    // Id 0 opens and closes each sequence, matching the two boundary tokens the chain adds.
    std::vector<int> ids = {0};
    size_t characters = 0;
    // Steps through UTF-8 by whole characters: bytes of the form 10xxxxxx belong to the character
    // before, so "ə" is two bytes but one symbol. A symbol outside the vocabulary makes at()
    // throw.
    for (size_t i = 0; i < phonemes.size();) {
      size_t length = 1;
      while (i + length < phonemes.size() && (uint8_t(phonemes[i + length]) & 0xC0) == 0x80) ++length;
      ids.push_back(vocab.at(phonemes.substr(i, length)));
      i += length;
      ++characters;
    }
    ids.push_back(0);
    // Row is the character count held to 1..510, less one, so 4 characters use row 3 and an empty
    // string row 0.
    const int r = row.value_or(int(std::min<size_t>(std::max<size_t>(characters, 1), 510)) - 1);
    std::vector<float> samples;
    for (int id : ids) {
      // With shortFrames(), "ə" (id 83) gives 83 * 0.05 + 1 = 5.15, so 5 frames; at speed 0.5 it
      // is 10.3, so 10. At least one frame is always produced.
      const int frames = std::max(1, int(std::round((float(id) * o.durationPerId + o.durationOffset) / speed)));
      samples.insert(samples.end(), size_t(frames) * KokoroModelBuilder::kSamplesPerFrame,
                     KokoroModelBuilder::frameValue(id, r, voiceOffset));
    }
    return samples;
  }

  testing::FakeHub hub;
  G2PModel g2p;
  std::shared_ptr<oslog::CaptureSink> capture = std::make_shared<oslog::CaptureSink>();
  // Declared after `capture`, so it is built from a ready sink and destroyed before the fixture
  // releases that sink.
  oslog::ScopedSink scoped{capture};
};

// Copies with memcpy because the offset may be unaligned. The result matches the file's
// little-endian field on a little-endian host, and the caller must leave four bytes after `at`.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST_F(KokoroManagerTest, TextBecomesAudioOfTheDurationsLengthAndTheCacheServesTheNextStart) {
  const auto options = shortFrames();
  serve(options);
  {
    auto m = manager();
    m.initialize({"am_adam"});
    EXPECT_TRUE(m.isAvailable());
    EXPECT_EQ(m.phonemes("Hello, world!"), "həlO, wɜld!");
    for (float speed : {1.0f, 0.5f}) {
      SCOPED_TRACE(speed);
      const auto result = m.synthesizeDetailed("Hello world", std::nullopt, speed);
      EXPECT_EQ(result.sampleRate, 24000);
      // "həlO wɜld" has 9 characters, plus the two boundary ids.
      EXPECT_EQ(result.encoderTokens, 11);
      EXPECT_EQ(result.samples, expectedSamples("həlO wɜld", options, speed));
      EXPECT_EQ(result.acousticFrames, int(result.samples.size()) / KokoroModelBuilder::kSamplesPerFrame);
    }
    const auto wav = m.synthesize("Hello world");
    // A 44-byte WAV header, then two bytes per sample; the sample rate sits at byte 24.
    ASSERT_EQ(wav.size(), 44 + 2 * expectedSamples("həlO wɜld", options).size());
    EXPECT_EQ(le32(wav, 24), 24000u);
    int16_t peak = 0;
    for (size_t i = 44; i < wav.size(); i += 2) peak = std::max<int16_t>(peak, int16_t(wav[i] | wav[i + 1] << 8));
    EXPECT_EQ(peak, 32767);  // normalised
  }
  // A new start needs no network.
  const size_t requests = hub.server.requestCount();
  hub.server.setFallback([](const support::HttpRequest&) { return support::HttpReply::withStatus(500); });
  // A new G2P model as well, so nothing already loaded in the fixture's one can hide a missing
  // file.
  G2PModel fresh;
  KokoroAneManager again(KokoroAneVariant::english, {.computeUnits = KokoroAneComputeUnits::cpuOnly(), .g2pModel = &fresh});
  again.initialize();
  EXPECT_EQ(again.synthesizeDetailed("hello").samples, expectedSamples("həlO", options));
  EXPECT_EQ(hub.server.requestCount(), requests);
}

TEST_F(KokoroManagerTest, LongTextIsChunkedAndTheTokensSummed) {
  support::KokoroModelOptions options;
  options.vocab = vocabulary();
  options.durationPerId = 0;  // one frame per id keeps every chunk under the frame cap
  options.durationOffset = 1;
  serve(options);
  auto m = manager();
  std::string text;
  for (int k = 0; k < 150; ++k) text += k ? " hello" : "hello";  // 899 phoneme characters
  // Each word becomes four phonemes, so with the spaces the string has 150 * 5 - 1 = 749
  // characters, over the limit of 510.
  const auto result = m.synthesizeDetailed(text);
  // Cut after the last space within 510 characters: 102 words, then 48.
  EXPECT_EQ(result.encoderTokens, (102 * 5 - 1 + 2) + (48 * 5 - 1 + 2));
  EXPECT_EQ(result.acousticFrames, result.encoderTokens);
  EXPECT_EQ(result.samples.size(), size_t(result.acousticFrames) * KokoroModelBuilder::kSamplesPerFrame);
  // The second chunk takes the voice row of its own length.
  const size_t firstChunk = size_t(102 * 5 - 1 + 2) * KokoroModelBuilder::kSamplesPerFrame;
  EXPECT_EQ(result.samples[firstChunk], KokoroModelBuilder::frameValue(0, 48 * 5 - 1 - 1));
  EXPECT_EQ(result.samples[0], KokoroModelBuilder::frameValue(0, 102 * 5 - 1 - 1));

  // Exactly 510 characters still pass and give 512 tokens; one more is refused, as this entry
  // point does not chunk.
  EXPECT_EQ(m.synthesizeFromPhonemesDetailed(std::string(510, 'A')).encoderTokens, 512);
  EXPECT_EQ(kokoroError([&] { m.synthesizeFromPhonemes(std::string(511, 'A')); }).description(),
            "KokoroAne phoneme sequence has 511 characters (max 510).");
}

TEST_F(KokoroManagerTest, APaddedStringThatFitsOnceTrimmedIsSynthesised) {
  const auto options = shortFrames();
  serve(options);
  auto m = manager();
  // The overrides map a word straight to blanks, which is a way to get padding into the phoneme
  // string. "pad hello" becomes 520 + 1 + 4 = 525 characters.
  m.setEnglishCustomLexicon({{"pad", std::string(520, ' ')}, {"gap", "  "}});
  EXPECT_EQ(m.synthesizeDetailed("pad hello").samples, expectedSamples("həlO", options));
  // Within the limit the string goes as it is: the voice row follows its whole length.
  const auto result = m.synthesizeDetailed("gap hello");
  // Two blanks, the word space and "həlO" make 7 characters, so row 6 is expected and the three
  // spaces are voiced too.
  EXPECT_EQ(result.samples, expectedSamples("   həlO", options));
}

TEST_F(KokoroManagerTest, VoicesByCallDefaultAndSetting) {
  const auto options = shortFrames();
  serve(options);
  auto m = manager();
  EXPECT_EQ(m.synthesizeDetailed("hello").samples, expectedSamples("həlO", options));
  EXPECT_EQ(m.synthesizeDetailed("hello", "am_adam").samples, expectedSamples("həlO", options, 1, kVoiceOffset));
  m.setDefaultVoice("am_adam");
  EXPECT_EQ(m.synthesizeDetailed("hello").samples, expectedSamples("həlO", options, 1, kVoiceOffset));
  // This manager creates its own store, so the default set on `m` cannot influence it.
  auto adam = manager(KokoroAneVariant::english, "am_adam");
  EXPECT_EQ(adam.synthesizeDetailed("hello").samples, expectedSamples("həlO", options, 1, kVoiceOffset));
}

TEST_F(KokoroManagerTest, MissingVoiceModelAndJapaneseText) {
  // The Japanese folder lacks its tail stage while the English one is complete, so the last check
  // fails on a model and the voice checks fail on the voice alone.
  auto options = shortFrames();
  options.omit = {"KokoroTail.mlmodelc"};
  serve(options, "ANE-ja");
  serve(shortFrames());
  auto m = manager();
  EXPECT_THROW(m.synthesize("hello", "bf_missing"), AssetDownloader::Error);
  EXPECT_EQ(kokoroError([&] { m.synthesize("hello", "--"); }).description(),
            "KokoroAne download failed: Invalid voice name: --");

  auto japanese = manager(KokoroAneVariant::japanese);
  // Counted before the refused call to prove that Japanese text is turned down without any
  // request.
  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(kokoroError([&] { japanese.synthesize("konnichiwa"); }).description(),
            "KokoroAne input processing failed: Japanese variant has no text G2P frontend; call "
            "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA (see #698).");
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_THROW(japanese.synthesizeFromPhonemes("AB"), DownloadError);  // its tail stage is not on the hub
}

TEST_F(KokoroManagerTest, JapanesePhonemesAreNotNormalised) {
  const auto options = shortFrames();
  serve(options, "ANE-ja");
  auto japanese = manager(KokoroAneVariant::japanese);
  const auto wav = japanese.synthesizeFromPhonemes("AB");
  const auto samples = expectedSamples("AB", options);
  ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
  // The first sample is stored as its plain value times 32767, cut to an integer. Peak
  // normalisation would have scaled it.
  EXPECT_EQ(int16_t(wav[44] | wav[45] << 8), int16_t(samples[0] * 32767));
}

TEST_F(KokoroManagerTest, WithoutTheLexiconWordsGoToTheModelUntilItArrives) {
  const auto options = shortFrames();
  serve(options, "ANE", false);
  auto m = manager();
  m.initialize();  // fetches the G2P model; the lexicon is not there
  // Unknown words reach the G2P model, which writes each letter as its capital, hence "HELLO".
  EXPECT_EQ(m.synthesizeDetailed("hello").samples, expectedSamples("HELLO", options));
  // An absent lexicon is an expected state and must not log the warning kept for real failures.
  for (const auto& e : capture->entries()) EXPECT_EQ(e.message.find("English lexicon unavailable"), std::string::npos);
  serveLexicon();
  // Works on the same manager because the phonemiser built without the lexicon was not stored.
  EXPECT_EQ(m.phonemes("hello"), "həlO");

  m.setEnglishCustomLexicon({{"hello", "wOd"}});
  EXPECT_EQ(m.phonemes("hello world"), "wOd wɜld");
  m.cleanup();
  EXPECT_FALSE(m.isAvailable());
  // The custom word survives cleanup(), and building the phonemiser reloads the store for its
  // vocabulary, so the manager is available again.
  EXPECT_EQ(m.phonemes("hello"), "wOd");
  EXPECT_TRUE(m.isAvailable());
}

TEST_F(KokoroManagerTest, CallsOnOneManagerMayOverlap) {
  const auto options = shortFrames();
  serve(options);
  auto m = manager();
  // Loads models up front, but the phonemiser is not built here, so the threads may still race to
  // build it.
  m.initialize();
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector that is already full size, so the results
  // need no lock; they are read after the joins.
  for (size_t k = 0; k < results.size(); ++k)
    threads.emplace_back([&, k] { results[k] = m.synthesizeDetailed(k % 2 ? "hello" : "world").samples; });
  for (auto& thread : threads) thread.join();
  for (size_t k = 0; k < results.size(); ++k)
    EXPECT_EQ(results[k], expectedSamples(k % 2 ? "həlO" : "wɜld", options)) << k;
}

}  // namespace
}  // namespace aurelo
