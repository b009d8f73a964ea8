#include "aurelo/tts/g2p/mandarin/mandarin_g2pw_model.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/tts_text_support.h"
#include "support/g2pw_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

// 行 reads ㄒㄧㄥˊ, but ㄏㄤˊ after 银; 好 reads ㄏㄠˇ, but ㄏㄠˋ after 爱;
// 了 is in the catalogue with no reading the model prefers.
support::G2pwModelOptions options(int maxLength) {
  support::G2pwModelOptions o;
  o.characters = {"银", "行", "爱", "好", "你", "了", "的"};
  o.catalogLines = {{"行", "ㄒㄧㄥˊ"}, {"行", "ㄏㄤˊ"}, {"好", "ㄏㄠˇ"}, {"好", "ㄏㄠˋ"}, {"了", "ㄌㄜ˙"}, {"了", "ㄌㄧㄠˇ"}};
  o.reading = {{"行", "ㄒㄧㄥˊ"}, {"好", "ㄏㄠˇ"}};
  o.afterPrevious = {{"银", "ㄏㄤˊ"}, {"爱", "ㄏㄠˋ"}};
  o.maxLength = maxLength;
  return o;
}

MandarinG2pwModel loadModel(const std::filesystem::path& folder, int maxLength) {
  support::G2pwModelBuilder::write(folder, options(maxLength));
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  return MandarinG2pwModel(coreml::MLModel::load(folder / "g2pw.mlmodelc", configuration),
                           MandarinBertTokenizer::load(folder / "vocab.txt"),
                           MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"), maxLength);
}

TEST(MandarinG2pwModelTest, ChoosesTheReadingOfEachPolyphoneInItsSentence) {
  support::TempHome home;
  const MandarinG2pwModel model = loadModel(home.root() / "g2pw", 512);
  const struct {
    const char* sentence;
    std::vector<long> targets;
    std::map<long, std::string> expected;
  } rows[] = {
      {"你好", {1}, {{1, "ㄏㄠˇ"}}},
      {"爱好", {1}, {{1, "ㄏㄠˋ"}}},
      {"银行好", {1, 2}, {{1, "ㄏㄤˊ"}, {2, "ㄏㄠˇ"}}},
      {"行", {0}, {{0, "ㄒㄧㄥˊ"}}},
      // Equal scores: the candidate listed first in the catalogue wins.
      {"的了", {1}, {{1, "ㄌㄜ˙"}}},
      // Not in the catalogue, outside the sentence: no answer.
      {"你好", {0, -1, 2, 99}, {}},
      {"你好", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sentence);
    EXPECT_EQ(model.disambiguate(ttstext::characters(row.sentence), row.targets), row.expected);
  }
}

TEST(MandarinG2pwModelTest, CharactersCutByTheSequenceLengthAreNotAnswered) {
  support::TempHome home;
  const MandarinG2pwModel model = loadModel(home.root() / "g2pw", 8);
  // Room for 6 characters: the 行 at position 6 is cut.
  const std::vector<std::string> chars = ttstext::characters("银行你你爱好行");
  EXPECT_EQ(model.disambiguate(chars, {1, 5, 6}), (std::map<long, std::string>{{1, "ㄏㄤˊ"}, {5, "ㄏㄠˋ"}}));
}

TEST(MandarinG2pwModelTest, AModelWithoutLogitsFails) {
  support::TempHome home;
  const auto folder = home.root() / "g2pw";
  support::G2pwModelBuilder::write(folder, options(512));
  const auto program = folder / "g2pw.mlmodelc" / "model.mil";
  std::string text = support::readText(program);
  const std::string outputs = "-> (logits);";
  ASSERT_NE(text.find(outputs), std::string::npos);
  support::writeText(program, text.replace(text.find(outputs), outputs.size(), "-> (own);"));
  const MandarinG2pwModel model(coreml::MLModel::load(folder / "g2pw.mlmodelc"),
                                MandarinBertTokenizer::load(folder / "vocab.txt"),
                                MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"));
  try {
    model.disambiguate(ttstext::characters("你好"), {1});
    ADD_FAILURE() << "answered";
  } catch (const MandarinG2pwModel::InferenceError& error) {
    EXPECT_EQ(error.description(), "g2pW model output 'logits' is missing");
  }
  // With nothing to ask the model is not run at all.
  EXPECT_TRUE(model.disambiguate(ttstext::characters("你好"), {}).empty());
}

}  // namespace
}  // namespace aurelo
