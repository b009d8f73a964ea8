#include "aurelo/tts/kokoro/kokoro_ane_english_phonemizer.h"

#include <gtest/gtest.h>

#include "aurelo/tts/g2p/g2p_model.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/english_text_normalizer.h"
#include "log/log_sink.h"
#include "support/g2p_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Phonemizer = KokoroAneEnglishPhonemizer;

const Phonemizer::Table kLower = {
    {"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "l", "d"}}, {"cat's", {"k", "æ", "t", "s"}},
    {"us", {"ʌ", "s"}},              {"'cause", {"k", "ʌ", "z"}},      {"three", {"θ", "r", "i"}},
    {"point", {"p", "Y", "n", "t"}}, {"five", {"f", "I", "v"}},        {"quiet", {}},
};
const Phonemizer::Table kCaseSensitive = {
    {"A", {"A"}},  {"I", {"I"}},  {"U", {"j", "u"}},   {"S", {"E", "s"}},
    {"N", {"E", "n"}}, {"Polish", {"p", "O", "l", "ɪ", "ʃ"}},
};
const std::set<std::string> kPunctuation = {",", ".", "!", "?"};

class KokoroEnglishPhonemizerTest : public support::TempHomeTest {
 protected:
  KokoroEnglishPhonemizerTest() {
    tempHome.setEnv("CI", std::nullopt);
    support::G2PModelBuilder::writeEnglish(tempHome.root() / "kokoro", support::G2PModelBuilder::lettersAsPhonemes());
  }
  // Normalised first, as the synthesiser does.
  std::string phonemize(const Phonemizer& phonemizer, const std::string& text) {
    return phonemizer.phonemize(EnglishTextNormalizer::normalize(text),
                                [this](const std::string& key) { return model.phonemize(key); });
  }
  G2PModel model{[this] { return tempHome.root() / "kokoro"; }};
  std::shared_ptr<oslog::CaptureSink> capture = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped{capture};

  bool logged(const std::string& text) const {
    for (const auto& e : capture->entries())
      if (e.message == text) return true;
    return false;
  }
};

TEST_F(KokoroEnglishPhonemizerTest, WordsResolveInLookupOrder) {
  const Phonemizer phonemizer(kLower, kCaseSensitive, {{"Vantle", "vˈæntəl"}}, kPunctuation);
  const std::pair<const char*, const char*> rows[] = {
      {"hello world", "həlO wɜld"},
      {"Hello, world!", "həlO, wɜld!"},            // lower-case key; punctuation glued on
      {", hello", ", həlO"},                        // leading punctuation is a word of its own
      {"hello \u2026 world", "həlO wɜld"},          // punctuation the vocabulary lacks is dropped
      {"cat's", "kæts"},                            // possessive in the lexicon
      {"dog's", "DOG'S"},                           // possessive out of it: the model, apostrophe kept
      {"3.5", "θri pYnt fIv"},                      // numbers spelled out first
      {"21", "TWENTY ONE"},
      {"well-known", "WELLKNOWN"},                  // a hyphenated compound is one key
      {"US", "ju Es"},                              // letter-name override
      {"NSA", "En Es A"},                           // initialism
      {"ABCDEF", "ABCDEF"},                         // too long to spell: the model gets its key
      {"Polish polish", "pOlɪʃ POLISH"},            // letter case decides
      {"Vantle", "vˈæntəl"},                        // the user's lexicon beats everything
      {"'cause 'twas", "kʌz 'TWAS"},                // known leading apostrophes open a word
      {"'hello", "həlO"},                           // an unknown one stands alone and is dropped
      {"quiet", "QUIET"},                           // an empty lexicon entry is a miss
      {"-- hello", "həlO"},                         // hyphens alone give nothing, silently
      {"hello \u00f1", "həlO"},                     // a word the model cannot read is skipped
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(phonemize(phonemizer, text), expected);
  }
  EXPECT_TRUE(logged("G2P returned nil for word '\u00f1' \u2014 skipping"));
}

TEST_F(KokoroEnglishPhonemizerTest, FailuresAndDegradedLexicons) {
  const Phonemizer empty({}, {}, {}, kPunctuation);
  auto error = [&](const Phonemizer& p, const std::string& text) {
    try {
      phonemize(p, text);
    } catch (const KokoroAneError& e) {
      return e.description();
    }
    return std::string("no error");
  };
  EXPECT_EQ(error(empty, " \n\t"), "KokoroAne input processing failed: (empty input)");
  EXPECT_EQ(error(empty, " \u2026 ; "), "KokoroAne input processing failed: produced no phonemes for input '\u2026 ;'");
  EXPECT_EQ(error(Phonemizer({}, {}, {{"x", ""}}, {}), "x"),
            "KokoroAne input processing failed: produced no phonemes for input 'x'");
  EXPECT_EQ(phonemize(Phonemizer({}, {}, {{"x", ""}}, {}), "a x b"), "A  B");
  // A long input is quoted by its first 40 characters only.
  std::string dots;
  for (int i = 0; i < 200000; ++i) dots += "\u2026";
  EXPECT_EQ(error(empty, dots), "KokoroAne input processing failed: produced no phonemes for input '" +
                                    dots.substr(0, 40 * 3) + "\u2026'");

  // Without per-letter entries "US" is read from the lexicons after a warning.
  EXPECT_EQ(phonemize(Phonemizer(kLower, {}, {}, {}), "US"), "ʌs");
  EXPECT_TRUE(logged("Letter-name override 'US' unspellable (missing per-letter lexicon entries); falling back to "
                     "the bundled pronunciation"));
  EXPECT_EQ(phonemize(empty, "NSA"), "NSA");  // no letters to spell: the model

  const auto failing = [](const std::string&) -> std::optional<std::vector<std::string>> {
    throw KokoroAneError::modelNotLoaded("G2PEncoder.mlmodelc");
  };
  EXPECT_THROW(empty.phonemize("hello", failing), KokoroAneError);
  EXPECT_TRUE(logged("G2P failed on word 'hello': KokoroAne model 'G2PEncoder.mlmodelc' not loaded. Call "
                     "initialize() first."));
}

TEST(KokoroEnglishPhonemizer, SplitsWords) {
  using Tokens = std::vector<std::string>;
  const std::pair<const char*, Tokens> splits[] = {
      {"Don't stop", {"Don't", "stop"}},
      {"rock'n'roll", {"rock'n'roll"}},
      {"dogs' toys", {"dogs", "'", "toys"}},
      {"'Tis 'x", {"'Tis", "'", "x"}},
      {"e-mail, now!", {"e-mail", ",", "now", "!"}},
      {"a\u2019b", {"a", "\u2019", "b"}},
  };
  for (const auto& [text, tokens] : splits) EXPECT_EQ(Phonemizer::splitWords(text), tokens) << text;
}

}  // namespace
}  // namespace aurelo
