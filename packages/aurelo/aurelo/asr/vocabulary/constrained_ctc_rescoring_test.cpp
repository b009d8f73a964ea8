// Constrained-CTC rescoring over CTC frames laid out word by word: what the
// recogniser wrote beside what the CTC model heard at the same time. A
// letter-level tokenizer keeps the acoustic scores readable: a heard letter
// scores 0, an unheard one -30.
#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

constexpr double kFrame = 0.08;
constexpr int kBlank = 28;  // <unk> 0, ▁ 1, a-z 2-27
constexpr float kCbw = 4.5f;
constexpr double kMargin = 0.5;
constexpr float kMinSimilarity = 0.5f;

int letterId(char c) { return c == ' ' ? 1 : 2 + (c - 'a'); }

std::shared_ptr<const CtcTokenizer> letterTokenizer() {
  std::unordered_map<std::string, std::int64_t> vocab{{"<unk>", 0}, {"\u2581", 1}};
  for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = letterId(c);
  return std::make_shared<const CtcTokenizer>(std::make_shared<const BpeTokenizer>(vocab, std::vector<std::pair<std::string, std::string>>{},
                                                                                   std::unordered_map<std::string, std::int64_t>{}));
}

std::vector<float> frameOf(int winner) {
  std::vector<float> frame(kBlank + 1, -30.0f);
  frame[size_t(winner)] = 0.0f;
  return frame;
}

// One word: as the recogniser wrote it, and the letters the CTC model heard then.
struct Spoken {
  std::string written;
  std::string heard;
};

struct Utterance {
  std::string transcript;
  std::vector<TokenTiming> timings;
  CtcFrames logProbs;
};

// Each word is its heard letters (a blank between two equal ones), then 8
// blank frames: longer than the margin, so a word's evidence is its own.
Utterance utter(const std::vector<Spoken>& words) {
  Utterance u;
  u.logProbs.assign(4, frameOf(kBlank));
  for (const Spoken& word : words) {
    const double start = double(u.logProbs.size()) * kFrame;
    char previous = 0;
    for (char c : " " + word.heard) {
      if (c == previous) u.logProbs.push_back(frameOf(kBlank));
      u.logProbs.push_back(frameOf(letterId(c)));
      previous = c;
    }
    u.timings.push_back({" " + word.written, 0, start, double(u.logProbs.size()) * kFrame, 0.9f});
    for (int k = 0; k < 8; ++k) u.logProbs.push_back(frameOf(kBlank));
    u.transcript += (u.transcript.empty() ? "" : " ") + word.written;
  }
  return u;
}

CustomVocabularyTerm term(const std::string& text, std::optional<float> minSimilarity = std::nullopt) {
  std::vector<std::int64_t> ids = letterTokenizer()->encode(text);
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, ids, minSimilarity);
}

VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool rescue = false) {
  VocabularyRescorer::Config config;
  config.spotterRescueEnabled = rescue;
  return VocabularyRescorer{AppLogger("VocabularyRescorer"),
                            std::make_shared<const CtcKeywordSpotter>(CtcModels{}, kBlank),
                            CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3),
                            letterTokenizer(),
                            false,
                            false,
                            std::nullopt,
                            3,
                            config};
}

VocabularyRescorer::RescoreOutput rescore(const VocabularyRescorer& r, const Utterance& u) {
  return r.ctcTokenRescore(u.transcript, u.timings, u.logProbs, kFrame, kCbw, kMargin, kMinSimilarity);
}

TEST(ConstrainedCtcRescoring, BothGatesDecideOneWord) {
  const struct Row {
    const char* name;
    Spoken word;
    std::string term;
    std::string text;
  } rows[] = {
      {"misrecognised", {"bantelow", "vantelo"}, "Vantelo", "we met Vantelo today"},
      {"capitalised", {"Bantelow", "vantelo"}, "vantelo", "we met Vantelo today"},
      // Close in spelling, but the audio says the written word.
      {"near miss", {"vantage", "vantage"}, "Vantelo", "we met vantage today"},
      {"already right but for punctuation", {"Vantelo,", "vantelo"}, "Vantelo", "we met Vantelo, today"},
      {"a stop word", {"then", "zen"}, "Zen", "we met then today"},
      // 0.57 alike, but a word this much shorter than the term needs 0.8.
      {"a short word", {"vant", "vantelo"}, "Vantelo", "we met vant today"},
      {"too unlike", {"bottle", "vantelo"}, "Vantelo", "we met bottle today"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Utterance u = utter({{"we", "we"}, {"met", "met"}, row.word, {"today", "today"}});
    const auto out = rescore(rescorer({term(row.term)}), u);
    EXPECT_EQ(out.text, row.text);
    EXPECT_EQ(out.wasModified, out.text != u.transcript);
  }

  const Utterance u = utter({{"we", "we"}, {"met", "met"}, {"bantelow", "vantelo"}, {"today", "today"}});
  const auto out = rescore(rescorer({term("Vantelo")}), u);
  ASSERT_EQ(out.replacements.size(), 1u);
  const auto& replacement = out.replacements[0];
  EXPECT_EQ(replacement.originalWord, "bantelow");
  EXPECT_EQ(replacement.replacementWord, "Vantelo");
  EXPECT_TRUE(replacement.shouldReplace);
  // Two of nine letters unheard against a bonus of 4.5 x (1 + 0.3 log2(8 / 3)).
  EXPECT_NEAR(replacement.originalScore, -60.0f / 9, 1e-3f);
  const float bonus = kCbw * (1.0f + 0.3f * std::log2(8.0f / 3.0f));
  EXPECT_NEAR(*replacement.replacementScore, bonus, 1e-3f);
  EXPECT_EQ(replacement.reason, "CTC-vs-CTC: 'Vantelo'=" + foundation::formatFixed(bonus, 2) + " > 'bantelow'=-6.67");
}

TEST(ConstrainedCtcRescoring, SpansOfSeveralWords) {
  const struct Row {
    const char* name;
    std::vector<Spoken> words;
    std::string term;
    std::string text;
  } rows[] = {
      {"a two-word term", {{"in", "in"}, {"new", "new"}, {"yolk", "york"}}, "New York", "in New York"},
      // One term over two written words: the second empties, no double space.
      {"a word split in two", {{"we", "we"}, {"van", "van"}, {"telo", "telo"}, {"today", "today"}}, "Vantelo",
       "we Vantelo today"},
      // A compound with a stop word in it must be 0.85 alike; "bantethe" is
      // 0.75 like the term, which the audio would otherwise have let through.
      {"a stop word in the span", {{"bante", "vante"}, {"the", "tha"}}, "Vantetha", "bante the"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = rescore(rescorer({term(row.term)}), utter(row.words));
    EXPECT_EQ(out.text, row.text);
  }
}

TEST(ConstrainedCtcRescoring, CloserMatchesWinASharedWord) {
  // "bantelo" is 0.857 like "Vantelo" and 0.875 like "Bantelos", and the
  // audio lets both through: the closer term takes the word, the other none.
  const Utterance u = utter({{"bantelo", "bantelo"}});
  const auto out = rescore(rescorer({term("Vantelo"), term("Bantelos")}), u);
  EXPECT_EQ(out.text, "Bantelos");
  ASSERT_EQ(out.replacements.size(), 1u);
  EXPECT_EQ(out.replacements[0].replacementWord, "Bantelos");
}

TEST(ConstrainedCtcRescoring, SpotterRescueOnlyForSmallVocabularies) {
  // The recogniser heard nothing like the term, the CTC model heard the term.
  const Utterance u = utter({{"we", "we"}, {"met", "met"}, {"today", "vantelo"}});
  std::vector<CustomVocabularyTerm> terms{term("Vantelo")};
  for (const char* filler : {"Ardent", "Brisk", "Cobalt", "Dune", "Ember", "Fjord", "Gale", "Haze", "Iris"})
    terms.push_back(term(filler));
  ASSERT_EQ(terms.size(), 10u);
  const auto rescued = rescore(rescorer(terms, true), u);
  EXPECT_EQ(rescued.text, "we met Vantelo");
  EXPECT_EQ(rescore(rescorer(terms, false), u).text, "we met today");
  terms.push_back(term("Juniper"));
  EXPECT_EQ(rescore(rescorer(terms, true), u).text, "we met today");
}

TEST(ConstrainedCtcRescoring, TheWordCentricPassAgrees) {
  const std::vector<CustomVocabularyTerm> terms{term("Vantelo"), term("New York"), term("Zen")};
  VocabularyRescorer byWord = rescorer(terms);
  byWord.useBKTree = true;
  byWord.bkTree = BKTree(terms);
  EXPECT_EQ(rescore(byWord, utter({{"we", "we"}, {"bantelow", "vantelo"}, {"vantage", "vantage"}})).text,
            "we Vantelo vantage");
  EXPECT_EQ(rescore(byWord, utter({{"in", "in"}, {"new", "new"}, {"yolk", "york"}})).text, "in New York");
  EXPECT_EQ(rescore(byWord, utter({{"then", "zen"}})).text, "then");
}

TEST(ConstrainedCtcRescoring, NothingToProveOnLeavesTheText) {
  const Utterance u = utter({{"bantelow", "vantelo"}});
  const VocabularyRescorer r = rescorer({term("Vantelo")});
  const struct Row {
    const char* name;
    std::vector<TokenTiming> timings;
    CtcFrames logProbs;
    double frameDuration;
  } rows[] = {
      {"no words", {}, u.logProbs, kFrame},
      {"no frames", u.timings, {}, kFrame},
      {"no frame length", u.timings, u.logProbs, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = r.ctcTokenRescore("as written", row.timings, row.logProbs, row.frameDuration, kCbw, kMargin,
                                       kMinSimilarity);
    EXPECT_EQ(out.text, "as written");
    EXPECT_FALSE(out.wasModified);
  }
  VocabularyRescorer untokenized = r;
  untokenized.ctcTokenizer = nullptr;
  EXPECT_FALSE(rescore(untokenized, u).wasModified);
}

}  // namespace
}  // namespace aurelo
