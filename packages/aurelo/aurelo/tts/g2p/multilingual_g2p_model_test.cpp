/*
 * Runs the multilingual model against small generated models in a temporary home, besides checking
 * the language tags and voice prefixes. The generated models echo the encoder's input, so an
 * expected result is the tagged word itself without its space. Options make them stop early or
 * repeat one token, which drives the decoding limits. The last test goes without models to check
 * the load error and the CI fallback.
 */
#include "aurelo/tts/g2p/multilingual_g2p_model.h"

#include <gtest/gtest.h>

#include "log/log_sink.h"
#include "support/g2p_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::G2PModelBuilder;
using Characters = std::optional<std::vector<std::string>>;

std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  // Splits by byte, which suits ASCII alone; the expectation with "é" is therefore spelled out as
  // a list.
  for (char c : text)
    if (c != ' ') out.push_back(std::string(1, c));
  return out;
}

TEST(MultilingualG2PLanguage, CodesPrefixesAndVoices) {
  EXPECT_EQ(prefix(MultilingualG2PLanguage::americanEnglish), "<eng-us>: ");
  EXPECT_EQ(charsiuCode(MultilingualG2PLanguage::brazilianPortuguese), "por-bz");
  const std::pair<const char*, std::optional<MultilingualG2PLanguage>> rows[] = {
      {"af_heart", MultilingualG2PLanguage::americanEnglish}, {"bm_george", MultilingualG2PLanguage::britishEnglish},
      {"zf_001", MultilingualG2PLanguage::mandarinChinese},   {"jf_alpha", MultilingualG2PLanguage::japanese},
      {"pm_santa", MultilingualG2PLanguage::brazilianPortuguese},
      {"a", std::nullopt}, {"Af_heart", std::nullopt}, {"xx_voice", std::nullopt},
  };
  for (const auto& [voice, language] : rows) EXPECT_EQ(languageFromKokoroVoice(voice), language) << voice;
}

class MultilingualG2PTest : public support::TempHomeTest {
 protected:
  // With CI set, a failed load returns nothing instead of throwing, which would hide the error the
  // missing-model test expects.
  MultilingualG2PTest() { tempHome.setEnv("CI", std::nullopt); }
  fs::path folder() const { return tempHome.home() / ".cache" / "aurelo" / "Models" / "charsiu-g2p-byt5"; }
};

TEST_F(MultilingualG2PTest, DecodesBytesFromTheCatalogueFolder) {
  G2PModelBuilder::writeMultilingual(folder());
  MultilingualG2PModel model;
  EXPECT_EQ(model.phonemize("cat", MultilingualG2PLanguage::americanEnglish), characters("<eng-us>:cat"));
  EXPECT_EQ(model.phonemize("gato", MultilingualG2PLanguage::spanish), characters("<spa>:gato"));
  EXPECT_EQ(model.phonemize("caf\u00e9", MultilingualG2PLanguage::french),
            (std::vector<std::string>{"<", "f", "r", "a", ">", ":", "c", "a", "f", "\u00e9"}));
}

TEST_F(MultilingualG2PTest, CutsBadBytesAndTheStepCap) {
  support::G2PModelOptions cut;
  cut.endAfter = 11;  // "<eng-us>: " and the first byte of "é"
  G2PModelBuilder::writeMultilingual(folder(), cut);
  // The lone lead byte of "é" makes the output invalid UTF-8, so even the ten good bytes of the
  // tag are lost.
  EXPECT_EQ(MultilingualG2PModel().phonemize("\u00e9", MultilingualG2PLanguage::americanEnglish), std::nullopt);

  // The end token comes at the first step, leaving no bytes to decode.
  cut.endAfter = 0;
  G2PModelBuilder::writeMultilingual(folder(), cut);
  EXPECT_EQ(MultilingualG2PModel().phonemize("cat", MultilingualG2PLanguage::americanEnglish), std::nullopt);

  support::G2PModelOptions endless;
  // Id 100 decodes to byte 97, "a". No end token ever comes, so the cap of 128 steps sets the
  // length.
  endless.endlessToken = 'a' + 3;
  G2PModelBuilder::writeMultilingual(folder(), endless);
  EXPECT_EQ(MultilingualG2PModel().phonemize("cat", MultilingualG2PLanguage::americanEnglish),
            std::vector<std::string>(128, "a"));
  // Byte ids run from 3 to 258, so 2 and 259 lie just outside. They are skipped at each step, and
  // nothing remains after 128 of them.
  for (int outside : {2, 259, 261}) {
    endless.endlessToken = outside;
    G2PModelBuilder::writeMultilingual(folder(), endless);
    EXPECT_EQ(MultilingualG2PModel().phonemize("cat", MultilingualG2PLanguage::americanEnglish), std::nullopt)
        << outside;
  }
}

TEST_F(MultilingualG2PTest, MissingModelsNameThePathLookedIn) {
  MultilingualG2PModel model;
  try {
    model.phonemize("cat", MultilingualG2PLanguage::americanEnglish);
    ADD_FAILURE();
  } catch (const MultilingualG2PError& e) {
    // The encoder is looked for first, so its path is the one named when both are absent.
    EXPECT_EQ(e.description(), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not "
                               "found at " +
                                   (folder() / "MultilingualG2PEncoder.mlmodelc").string());
  }
  auto capture = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(capture);
  // The same instance is used again: the failed load was not remembered, so this call tries once
  // more and now takes the CI path.
  tempHome.setEnv("CI", "1");
  EXPECT_EQ(model.phonemize("cat", MultilingualG2PLanguage::americanEnglish), std::nullopt);
  EXPECT_EQ(capture->entries().back().message, "Multilingual G2P unavailable in CI, returning nil for word: cat");
}

}  // namespace
}  // namespace aurelo
