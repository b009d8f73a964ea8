/*
 * Checks the script ranges, the choice among candidates and the probability reported with it.
 * Three tables drive the tests: texts against every script, candidate lists against the expected
 * token, and logits against the expected weight. The choice and the weight are tested apart
 * because rejected candidates cannot win but still count in the weight.
 */
#include "aurelo/shared/token_language_filter.h"

#include <cmath>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(TokenLanguageFilter, ScriptTable) {
  // One text is tried against all three scripts, so a row also shows which characters they share:
  // "12, 3!" fits each of them, while a Greek letter followed by an ASCII letter fits none.
  const struct {
    std::string_view text;
    bool latin;
    bool cyrillic;
    bool greek;
  } rows[] = {
      {"", true, true, true},
      {"hello", true, false, false},
      {"12, 3!", true, true, true},
      {"caf\u00e9", true, false, false},
      {"e\u0301", true, false, false},              // combining acute after a Latin letter
      {"\u1e9e", true, false, false},               // Latin Extended Additional
      {"\u043f\u0440\u0438\u0432\u0435\u0442", false, true, false},
      {"\u03ba\u03b1\u03bb\u03b7", false, false, true},
      {"\u03b1\u0301", false, false, true},         // Greek with a combining tonos
      {"\u03b1b", false, false, false},             // Greek with an ASCII letter
      {"\u1f00", false, false, true},               // Greek Extended
      {"a\tb", false, false, false},                // control character
      {"\u0085", false, false, false},              // C1 control
      {"\u4e2d", false, false, false},
      {"a\xff", false, false, false},               // not UTF-8
      {"\xe2\x96", false, false, false},            // truncated sequence
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(TokenLanguageFilter::matches(row.text, Script::latin), row.latin);
    EXPECT_EQ(TokenLanguageFilter::matches(row.text, Script::cyrillic), row.cyrillic);
    EXPECT_EQ(TokenLanguageFilter::matches(row.text, Script::greek), row.greek);
  }
}

TEST(TokenLanguageFilter, FilterTopKTable) {
  // U+2581 is the word-boundary mark that is stripped before matching. Token 3 consists of nothing
  // else, so it is left empty and fits any script.
  const std::unordered_map<int, std::string> vocabulary = {
      {1, "\u2581\u043f\u0440\u0438"},  // Cyrillic word
      {2, "\u2581hello"},
      {3, "\u2581"},
      {4, "world"},
      {5, "\u2581\u03ba\u03b1"},
  };
  using Choice = TokenLanguageFilter::Choice;
  // In the boundary mark row, ids 99 and 98 have higher logits but no vocabulary text, so token 3
  // wins with 1.0. In the last row token 4 has no logit and is not considered.
  const struct {
    const char* name;
    std::vector<int> ids;
    std::vector<float> logits;
    Script script;
    std::optional<int> tokenId;
  } rows[] = {
      {"wrong script skipped", {1, 2}, {5.0f, 3.0f}, Script::latin, 2},
      {"preferred script kept", {1, 2}, {5.0f, 3.0f}, Script::cyrillic, 1},
      {"boundary mark for every script", {99, 3, 98}, {9.0f, 1.0f, 8.0f}, Script::greek, 3},
      {"earlier wins a tie", {4, 2}, {2.0f, 2.0f}, Script::latin, 4},
      {"unknown ids give absent", {97, 98}, {1.0f, 2.0f}, Script::latin, std::nullopt},
      {"no candidate left", {1, 5}, {1.0f, 2.0f}, Script::latin, std::nullopt},
      {"empty", {}, {}, Script::latin, std::nullopt},
      {"shorter list bounds", {2, 4}, {1.0f}, Script::latin, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<Choice> choice =
        TokenLanguageFilter::filterTopK(row.ids, row.logits, vocabulary, row.script);
    // An assertion, so that a mismatch ends the test before the expected id is dereferenced.
    ASSERT_EQ(choice.has_value(), row.tokenId.has_value());
    if (choice) {
      EXPECT_EQ(choice->tokenId, *row.tokenId);
    }
  }
}

TEST(TokenLanguageFilter, ProbabilityIsTheSoftmaxOverAllCandidates) {
  // Token 3 is Cyrillic and cannot be chosen under the Latin script used below, yet its logit
  // still lowers the winner's share.
  const std::unordered_map<int, std::string> vocabulary = {{1, "a"}, {2, "b"}, {3, "\u0431"}};
  const float nan = std::nanf("");
  const float inf = INFINITY;
  const struct {
    const char* name;
    std::vector<int> ids;
    std::vector<float> logits;
    float probability;
  } rows[] = {
      {"two allowed", {1, 2}, {2.0f, 0.0f}, static_cast<float>(std::exp(2.0) / (std::exp(2.0) + 1.0))},
      {"excluded still counts", {3, 1}, {2.0f, 0.0f}, static_cast<float>(1.0 / (std::exp(2.0) + 1.0))},
      {"only one", {1}, {-3.0f}, 1.0f},
      {"infinite maximum", {1, 2}, {0.0f, inf}, 0.0f},
      {"first logit NaN", {1, 2}, {nan, 1.0f}, 0.0f},
      {"later logit NaN", {1, 2}, {1.0f, nan}, 0.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto choice = TokenLanguageFilter::filterTopK(row.ids, row.logits, vocabulary, Script::latin);
    // A choice is expected even where the logits are infinite or NaN: the token is still returned,
    // with probability 0.
    ASSERT_TRUE(choice.has_value());
    EXPECT_NEAR(choice->probability, row.probability, 1e-6);
  }
  // A fixed number checks the formula used in the table: 7.389 / 8.389 is 0.8808.
  EXPECT_NEAR(TokenLanguageFilter::filterTopK({1, 2}, {2.0f, 0.0f}, vocabulary, Script::latin)->probability, 0.8808f,
              1e-4);
}

}  // namespace
}  // namespace aurelo
