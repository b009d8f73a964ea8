/*
 * Checks the parts of VocabularyRescorer that need no audio: text comparison, word timings, the
 * context-biasing bonus, normalised forms, the two candidate searches and construction. Most tests
 * are tables whose rows run through one function, with SCOPED_TRACE naming the row that failed.
 * Rescorers for the vocabulary and candidate tests come from rescorerOf, which leaves the spotter
 * and tokenizer null, so those tests stay clear of the acoustic passes. The last test goes through
 * create instead, with a tokenizer file written into a temporary home.
 */
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_home.h"

namespace aurelo {
namespace {

using Strings = std::vector<std::string>;

// The numeric settings are the same for each caller, so a result differs between tests only
// through the terms.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
  return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

// Fills the aggregate by position, so a field added or moved in VocabularyRescorer must be matched
// here. `terms` is copied into the vocabulary rather than moved because the tree below is built
// from the same list.
VocabularyRescorer rescorerOf(std::vector<CustomVocabularyTerm> terms, bool useBKTree = false) {
  VocabularyRescorer rescorer{AppLogger("VocabularyRescorer"), nullptr, vocabularyOf(terms), nullptr, false, useBKTree,
                              std::nullopt, 3, VocabularyRescorer::Config{}};
  if (useBKTree) rescorer.bkTree = BKTree(terms);
  return rescorer;
}

TEST(VocabularyRescorerText, Normalize) {
  // A newline separates words, but a carriage return is dropped without leaving a gap, hence "ab".
  // Text made only of punctuation becomes the empty string.
  const struct { std::string text; std::string normalized; } rows[] = {
      {"  Dr.  O'Brien-Smith!\t", "dr o'brien-smith"},
      {"a\rb", "ab"},
      {"one\n\n two", "one two"},
      {"K8S, ok?", "k8s ok"},
      {"Caf\u00C9", "caf\u00E9"},
      {"...", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(row.text), row.normalized);
  }
}

TEST(VocabularyRescorerText, Similarity) {
  // Lengths count characters, not bytes: "café" against "cafe" is one edit over 4, giving 0.75,
  // where bytes would give two edits over 5. "kubernetes" against "cubernetis" has two
  // substitutions over 10, giving 0.8.
  const struct { std::string a; std::string b; float similarity; } rows[] = {
      {"", "", 1.0f},
      {"cat", "cot", 1.0f - 1.0f / 3.0f},
      {"ABC", "abc", 1.0f},
      {"caf\u00E9", "cafe", 0.75f},
      {"abc", "", 0.0f},
      {"kubernetes", "cubernetis", 0.8f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + " / " + row.b);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(row.a, row.b), row.similarity);
  }
}

TEST(VocabularyRescorerText, Capitalization) {
  // Only the first character may change; the rest keeps the vocabulary's own casing, so "iPhone"
  // becomes "IPhone" and not "Iphone".
  const struct { std::string original; std::string replacement; std::string result; } rows[] = {
      {"Kubernetis", "kubernetes", "Kubernetes"},
      {"Iphone", "iPhone", "IPhone"},
      {"Postgress", "PostgreSQL", "PostgreSQL"},
      {"", "kubernetes", "kubernetes"},
      {"lower", "kubernetes", "kubernetes"},
      {"\u00C9cole", "\u00E9cole", "\u00C9cole"},
      {"Word", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.original + " -> " + row.replacement);
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization(row.original, row.replacement), row.result);
  }
}

TEST(VocabularyRescorerText, WordBoundaries) {
  EXPECT_TRUE(isWordBoundary("\u2581he"));
  EXPECT_TRUE(isWordBoundary(" he"));
  EXPECT_FALSE(isWordBoundary("he"));
  // One marker is removed per call, so a doubled marker leaves one behind.
  EXPECT_EQ(stripWordBoundaryPrefix("\u2581\u2581he"), "\u2581he");
  EXPECT_EQ(stripWordBoundaryPrefix(" he"), "he");
  EXPECT_EQ(stripWordBoundaryPrefix("he"), "he");
}

// A word runs from the start of its first token to the end of its last: "wor" at 0.2 to 0.3 plus
// "ld" ending at 0.5 gives "world" from 0.2 to 0.5. The very first token opens a word even without
// a marker.
TEST(VocabularyRescorer, WordTimings) {
  using W = VocabularyRescorer::WordTiming;
  // Only the text and the times vary; the two remaining fields are held constant.
  const auto token = [](std::string text, double start, double end) { return TokenTiming{std::move(text), 0, start, end, 1}; };
  const struct { const char* name; std::vector<TokenTiming> tokens; std::vector<W> words; } rows[] = {
      {"continuation ends the second word",
       {token("\u2581hel", 0, 0.1), token("\u2581wor", 0.2, 0.3), token("ld", 0.3, 0.5)},
       {{"hel", 0, 0.1}, {"world", 0.2, 0.5}}},
      {"first token without marker",
       {token("ab", 0, 0.1), token("c", 0.1, 0.2), token(" de", 0.3, 0.4)}, {{"abc", 0, 0.2}, {"de", 0.3, 0.4}}},
      {"skipped tokens", {token("<blank>", 0, 1), token("", 1, 2), token("<pad>", 2, 3), token("\u2581x", 3, 4)},
       {{"x", 3, 4}}},
      {"bare markers make no word", {token("\u2581", 0, 1), token(" ", 1, 2), token("\u2581y", 2, 3)}, {{"y", 2, 3}}},
      {"nothing", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VocabularyRescorer::buildWordTimings(row.tokens), row.words);
  }
}

TEST(VocabularyRescorer, AdaptiveCbw) {
  // Default-constructed on purpose: Config::defaults() reads the environment, which could change
  // the expected numbers.
  VocabularyRescorer::Config defaults;
  VocabularyRescorer::Config tapered;
  tapered.shortTermCbwTaperPivot = 4;
  tapered.shortTermCbwTaperExponent = 2.0f;
  VocabularyRescorer::Config off;
  off.useAdaptiveThresholds = false;
  // Six tokens are twice the reference of 3, so the bonus grows by 0.3 × log2(2), a factor of 1.3.
  // Below a pivot of 4 with exponent 2, one token gives (1/4)² = 1/16 and three give 9/16; zero
  // tokens count as one. At the pivot itself the taper stops and the growth for long terms
  // applies.
  const struct { const char* name; VocabularyRescorer::Config config; std::int64_t tokens; float cbw; } rows[] = {
      {"reference length", defaults, 3, 4.5f},
      {"twice the reference", defaults, 6, 4.5f * 1.3f},
      {"short without taper", defaults, 1, 4.5f},
      {"taper one token", tapered, 1, 4.5f / 16.0f},
      {"taper no tokens", tapered, 0, 4.5f / 16.0f},
      {"taper three tokens", tapered, 3, 4.5f * 9.0f / 16.0f},
      {"at the pivot", tapered, 4, 4.5f * (1.0f + 0.3f * std::log2(4.0f / 3.0f))},
      {"adaptive off", off, 6, 4.5f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FLOAT_EQ(row.config.adaptiveCbw(4.5f, row.tokens), row.cbw);
  }
}

// Entries whose texts differ only in case pool their aliases, so the first term also gets "kube"
// from the second. "K8s!" and "K8S" normalise alike and appear once, and "..." normalises to
// nothing and adds no form.
TEST(VocabularyRescorer, VocabularyForms) {
  const auto rescorer = rescorerOf({
      CustomVocabularyTerm("Kubernetes", std::nullopt, Strings{"K8s!"}),
      CustomVocabularyTerm("kubernetes", std::nullopt, Strings{"kube", "K8S"}),
      CustomVocabularyTerm("New York", std::nullopt, Strings{"NYC", "..."}),
  });
  using F = VocabularyRescorer::NormalizedForm;
  EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary.terms[0]),
            (std::vector<F>{{"kubernetes", 1}, {"k8s", 1}, {"kube", 1}}));
  EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary.terms[2]), (std::vector<F>{{"new york", 2}, {"nyc", 1}}));
  EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
            (std::set<std::string>{"kubernetes", "k8s", "kube", "new york", "nyc"}));
}

TEST(VocabularyRescorer, BKTreeSearch) {
  const BKTree tree({CustomVocabularyTerm("Kubernetes"), CustomVocabularyTerm("Kafka"), CustomVocabularyTerm("Kubectl"),
                     CustomVocabularyTerm("Karma")});
  EXPECT_EQ(tree.count(), 4);
  EXPECT_FALSE(tree.isEmpty());
  // Collecting into a set makes the comparison independent of the order in which the tree is
  // walked.
  const auto keys = [&](const std::string& query, int distance) {
    std::set<std::pair<std::string, int>> found;
    for (const auto& result : tree.search(query, distance)) found.insert({result.normalizedText, result.distance});
    return found;
  };
  EXPECT_EQ(keys("KAFKA", 0), (std::set<std::pair<std::string, int>>{{"kafka", 0}}));
  EXPECT_EQ(keys("kafk", 0), (std::set<std::pair<std::string, int>>{}));
  // "karka" is one substitution away from both "kafka" and "karma", so a search must follow more
  // than one branch.
  EXPECT_EQ(keys("karka", 1), (std::set<std::pair<std::string, int>>{{"kafka", 1}, {"karma", 1}}));
  EXPECT_EQ(keys("kubernetis", 2), (std::set<std::pair<std::string, int>>{{"kubernetes", 1}}));
  EXPECT_TRUE(BKTree({}).isEmpty());
  EXPECT_TRUE(BKTree({}).search("x", 3).empty());
}

TEST(VocabularyRescorer, CandidateSearch) {
  const std::vector<CustomVocabularyTerm> terms = {
      CustomVocabularyTerm("Kubernetes"),
      CustomVocabularyTerm("New York"),
      CustomVocabularyTerm("Postgres", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.95f),
  };
  using Row = std::tuple<std::string, float, int>;
  // The tree may report one term twice, through different spans of the text. "newyork" is one edit
  // from the 8 characters of "new york", so 0.875, then multiplied by sqrt(7/8) for its length.
  // "postgress" scores about 0.89 against "Postgres", which passes the 0.7 asked for but not the
  // term's own 0.95.
  const struct {
    const char* name;
    std::string word;
    Strings adjacent;
    std::vector<Row> linear;
    std::vector<Row> bkTree;
  } rows[] = {
      {"one word", "kubernetis", {}, {{"Kubernetes", 0.9f, 1}}, {{"Kubernetes", 0.9f, 1}}},
      {"two-word term needs following words", "new", {}, {}, {}},
      // The tree also meets the compound "newyork", length-penalised.
      {"phrase", "new", {"york"}, {{"New York", 1.0f, 2}},
       {{"New York", 1.0f, 2}, {"New York", 0.875f * std::sqrt(0.875f), 2}}},
      // ...and the phrase "kuber netes" of a one-word term.
      {"compound of two words", "kuber", {"netes"}, {{"Kubernetes", 1.0f, 2}},
       {{"Kubernetes", 1.0f, 2}, {"Kubernetes", 1.0f - 1.0f / 11.0f, 2}}},
      {"own threshold", "postgress", {}, {}, {}},
      {"empty word", "", {"york"}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool useBKTree : {false, true}) {
      SCOPED_TRACE(useBKTree ? "bk-tree" : "linear");
      const auto rescorer = rescorerOf(terms, useBKTree);
      std::vector<Row> found;
      for (const auto& match : rescorer.findCandidateTermsForWord(row.word, row.adjacent, 0.7f, std::nullopt)) {
        found.emplace_back(match.term.text, match.similarity, match.spanLength);
      }
      const auto& expected = useBKTree ? row.bkTree : row.linear;
      // Must be an ASSERT: the loop below indexes both lists by the same position. Comparing by
      // position also pins the order, best match first.
      ASSERT_EQ(found.size(), expected.size());
      for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(std::get<0>(found[i]), std::get<0>(expected[i]));
        EXPECT_FLOAT_EQ(std::get<1>(found[i]), std::get<1>(expected[i]));
        EXPECT_EQ(std::get<2>(found[i]), std::get<2>(expected[i]));
      }
    }
  }
}

TEST(VocabularyRescorer, CreateLoadsTheTokenizer) {
  support::TempHome home;
  const auto folder = home.root() / "ctc";
  std::filesystem::create_directories(folder);
  // The folder exists but holds no tokenizer yet, so the tokenizer's own error has to come through
  // create unchanged.
  EXPECT_THROW(VocabularyRescorer::create(nullptr, vocabularyOf({}), {}, folder), CtcTokenizer::Error);
  support::writeText(folder / "tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": []}})");
  const auto spotter = std::make_shared<const CtcKeywordSpotter>(CtcModels{}, 4);
  const auto rescorer = VocabularyRescorer::create(spotter, vocabularyOf({CustomVocabularyTerm("Alpha")}), {}, folder);
  // Compares pointers: the rescorer shares the caller's spotter instead of building another.
  EXPECT_EQ(rescorer.spotter, spotter);
  ASSERT_NE(rescorer.ctcTokenizer, nullptr);
  EXPECT_EQ(rescorer.ctcTokenizer->encodeWithoutBoundary("a"), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(rescorer.debugMode);
  EXPECT_FALSE(rescorer.useBKTree);
  EXPECT_FALSE(rescorer.bkTree.has_value());
  EXPECT_EQ(rescorer.bkTreeMaxDistance, 3);
  EXPECT_EQ(rescorer.logger.category(), "VocabularyRescorer");
}

}  // namespace
}  // namespace aurelo
