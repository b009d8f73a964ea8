/*
 * Exercises the loading of a custom vocabulary: cleaning one term, reading the JSON and the plain
 * text format, telling the two apart, failing on bad input and writing a configuration back. The
 * fixture tests that load a file write it into a temporary home first. Where warnings matter, the
 * captured log is read afterwards, so the effect of cleaning is checked both in the terms and in
 * the messages.
 */
#include "aurelo/asr/vocabulary/custom_vocabulary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so one test's captured log entries do not
// show up in the next.
class CustomVocabularyTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = home_.root() / name;
    support::writeText(path, text);
    return path;
  }
  // Warning messages logged under the vocabulary's category.
  Strings warnings() const {
    Strings out;
    for (const auto& entry : sink_->entries()) {
      if (entry.category == "CustomVocabulary") out.push_back(entry.message);
    }
    return out;
  }
  support::TempHome home_;
  std::shared_ptr<oslog::CaptureSink> sink_ = std::make_shared<oslog::CaptureSink>();
  // Takes sink_ as its argument, and members are initialised in declaration order, so this one has
  // to stay below it.
  oslog::ScopedSink scoped_{sink_};
};

// The numbers are written out instead of taken from the class constants, so a changed default
// fails here.
void expectDefaults(const CustomVocabularyContext& context) {
  EXPECT_FLOAT_EQ(context.alpha, 0.5f);
  EXPECT_FLOAT_EQ(context.minCtcScore, -12.0f);
  EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f);
  EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.54f);
  EXPECT_EQ(context.minTermLength, 3);
}

TEST(CustomVocabularySanitize, Warnings) {
  // The tab is removed from the text, while U+200B stays in place and raises a second warning on
  // top of the control character one. A digit also raises two, whereas an apostrophe or a hyphen
  // raises none. The order of the warnings is part of the check.
  const struct { std::string text; std::string cleaned; Strings warnings; } rows[] = {
      {"New York", "New York", {}},
      {"Open\tAI", "OpenAI", {"contains control characters"}},
      {"a\u200Bb", "a\u200Bb", {"contains control characters", "contains unusual characters"}},
      {"  spaced  ", "  spaced  ", {}},                                  // no trimming
      {"Caf\u00E9", "Caf\u00E9", {"contains diacritics - consider adding ASCII alias"}},
      {"k8s", "k8s", {"contains numbers", "contains unusual characters"}},
      {"rock'n-roll", "rock'n-roll", {}},
      {"C++", "C++", {"contains unusual characters"}},
      {"\t", "", {"contains control characters"}},
      {"", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto [cleaned, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(row.text);
    EXPECT_EQ(cleaned, row.cleaned);
    EXPECT_EQ(warnings, row.warnings);
  }
}

TEST_F(CustomVocabularyTest, EmptyJSONTakesDefaults) {
  const auto context = CustomVocabularyContext::load(write("v.json", R"({"terms": []})"));
  EXPECT_TRUE(context.terms.empty());
  expectDefaults(context);
}

TEST_F(CustomVocabularyTest, JSONTermsAreCleaned) {
  const auto context = CustomVocabularyContext::load(write("v.json", R"({
    "alpha": 0.7, "minCtcScore": -9, "minSimilarity": 0.6, "minCombinedConfidence": 0.4, "minTermLength": 4,
    "extra": true,
    "terms": [
      {"text": "Kubernetes", "weight": 2.5, "aliases": ["k8s", "", "kube"], "tokenIds": [1, 2],
       "ctcTokenIds": [3], "minSimilarity": 1.7, "note": "ignored"},
      {"text": "Caf\u00e9", "aliases": [""], "minSimilarity": -0.2},
      {"text": "Open\tAI"},
      {"text": "\t"},
      {"text": "New York"}
    ]})"));
  EXPECT_FLOAT_EQ(context.alpha, 0.7f);
  EXPECT_FLOAT_EQ(context.minCtcScore, -9.0f);
  EXPECT_FLOAT_EQ(context.minSimilarity, 0.6f);
  EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.4f);
  EXPECT_EQ(context.minTermLength, 4);
  // Five terms go in and four come out, as the tab-only one is empty once cleaned. The similarity
  // 1.7 is clamped to 1 and -0.2 to 0. An empty alias is dropped, and a list with nothing left
  // becomes absent, not empty.
  const std::vector<CustomVocabularyTerm> expected = {
      CustomVocabularyTerm("Kubernetes", 2.5f, Strings{"k8s", "kube"}, std::vector<std::int64_t>{1, 2},
                           std::vector<std::int64_t>{3}, 1.0f),
      CustomVocabularyTerm("Caf\u00E9", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0f),
      CustomVocabularyTerm("OpenAI"),
      CustomVocabularyTerm("New York"),
  };
  EXPECT_EQ(context.terms, expected);
  EXPECT_EQ(context.terms[0].textLowercased, "kubernetes");
  // The messages quote the text as it was before cleaning, tab included. The alias k8s is not
  // reported, although sanitizeVocabularyTerm warns about the same text when it is given as a
  // term.
  EXPECT_EQ(warnings(), (Strings{
                            "Term 'Caf\u00E9': contains diacritics - consider adding ASCII alias",
                            "Term 'Open\tAI': contains control characters",
                            "Term '\t': contains control characters",
                            "Term '\t' is empty after sanitization, skipping",
                        }));
}

TEST_F(CustomVocabularyTest, SimpleFormat) {
  const auto context = CustomVocabularyContext::loadFromSimpleFormat(write("v.txt",
      "  Kubernetes  :  k8s , kube ,,\n"
      "# a comment\n"
      "\n"
      ": orphan alias\n"
      "Postgres\r\n"
      "na\u00EFve:\u2028"
      "Open\tAI\n"));
  // Blanks around terms and aliases are trimmed, empty aliases vanish, and a line with nothing
  // before the colon gives no term. U+2028 ends a line just as a newline does, which separates the
  // last two terms. Each term gets the weight 10, which the text itself does not state.
  const std::vector<CustomVocabularyTerm> expected = {
      CustomVocabularyTerm("Kubernetes", 10.0f, Strings{"k8s", "kube"}),
      CustomVocabularyTerm("Postgres", 10.0f),
      CustomVocabularyTerm("na\u00EFve", 10.0f),
      CustomVocabularyTerm("OpenAI", 10.0f),
  };
  EXPECT_EQ(context.terms, expected);
  expectDefaults(context);
  // Terms with a tab and a diacritic were loaded, yet this format logs no warning for them.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CustomVocabularyTest, FormatDetection) {
  // Only an opening brace after blanks selects JSON, so a bracket starts an ordinary term. In the
  // byte-order mark row the line is cut at its colon, which leaves the odd term text shown.
  const struct { std::string content; Strings terms; } rows[] = {
      {"\n\n \t\r\n{\"terms\": [{\"text\": \"Alpha\"}]}", {"Alpha"}},
      {"[Alpha]\n", {"[Alpha]"}},
      {"\xEF\xBB\xBF{\"terms\": []}", {"\xEF\xBB\xBF{\"terms\""}},  // a byte-order mark means plain text
      {"", {}},
      {"  \n ", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    const auto context = CustomVocabularyContext::loadVocabularyFile(write("v", row.content));
    Strings texts;
    for (const auto& term : context.terms) texts.push_back(term.text);
    EXPECT_EQ(texts, row.terms);
  }
}

TEST_F(CustomVocabularyTest, LoadFailures) {
  EXPECT_THROW(CustomVocabularyContext::load(home_.root() / "missing.json"), foundation::PlatformError);
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(home_.root() / "missing"), foundation::PlatformError);
  // A value of the wrong type is not converted: the string "3" is no number and 1.5 is no token
  // id.
  const char* badDocuments[] = {
      R"({"alpha": 1})",                                // no terms
      R"({"terms": [{"weight": 1}]})",                   // a term without text
      R"({"terms": [{"text": 3}]})",
      R"({"terms": [{"text": "a", "aliases": "b"}]})",
      R"({"terms": [{"text": "a", "ctcTokenIds": [1.5]}]})",
      R"({"terms": [], "minTermLength": "3"})",
      R"({"terms": [)",
  };
  for (const char* document : badDocuments) {
    SCOPED_TRACE(document);
    EXPECT_THROW(CustomVocabularyContext::load(write("bad.json", document)), foundation::JSONError);
  }
  // The error code has to be looked at, so the exception is caught by hand, and ADD_FAILURE covers
  // the case that nothing is thrown. The valid first line does not rescue the load.
  try {
    CustomVocabularyContext::loadFromSimpleFormat(write("bad.txt", "Alpha\n\xFF\xFE\n"));
    ADD_FAILURE() << "loaded";
  } catch (const foundation::PlatformError& error) {
    EXPECT_EQ(error.code(), 261);
  }
}

TEST(CustomVocabularyJSON, AbsentValuesAreLeftOut) {
  CustomVocabularyConfig config;
  config.alpha = 0.25f;
  config.terms = {CustomVocabularyTerm("Alpha"),
                  CustomVocabularyTerm("Beta", 1.5f, Strings{"b"}, std::vector<std::int64_t>{1},
                                       std::vector<std::int64_t>{2, 3}, 0.5f)};
  // Keys come out in alphabetical order, and textLowercased is not among them. The fractions 0.25,
  // 1.5 and 0.5 are exact in binary, so their text has no rounding digits.
  EXPECT_EQ(foundation::writeJSON(config.toJSON()),
            R"({"alpha":0.25,"terms":[{"text":"Alpha"},{"aliases":["b"],"ctcTokenIds":[2,3],)"
            R"("minSimilarity":0.5,"text":"Beta","tokenIds":[1],"weight":1.5}]})");
  const auto decoded = CustomVocabularyConfig::fromJSON(config.toJSON());
  // Term equality includes textLowercased, so this also shows that decoding derives it again.
  EXPECT_EQ(decoded.terms, config.terms);
  EXPECT_EQ(decoded.alpha, config.alpha);
  EXPECT_FALSE(decoded.minTermLength.has_value());
}

}  // namespace
}  // namespace aurelo
