// Keyword spotting and constrained-CTC rescoring of a 1,000-term vocabulary
// over one minute of transcript (750 CTC frames of 1,025 classes), on one
// core, beside two plain scans that do the least such work could: an edit
// distance between every term and every word, and one read of every term
// token in every frame.
//
// The tokenizer cuts as a BPE model cuts names: the terms are made of
// syllables, each a word piece ("▁ko" at a word's start, "va" inside), so a
// term is two to four pieces; other words are spelled letter by letter.
#include <benchmark/benchmark.h>

#include <random>
#include <set>

#include "aurelo/asr/vocabulary/context_biasing_constants.h"
#include "aurelo/asr/vocabulary/ctc_keyword_spotter.h"
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"
#include "aurelo/shared/string_utils.h"

namespace aurelo {
namespace {

constexpr double kFrame = 0.08;
constexpr int kFrames = 750;    // 60 s
constexpr int kClasses = 1025;  // the 110M model's width
constexpr int kBlank = kClasses - 1;
constexpr int kTerms = 1000;

const char* const kSyllables[] = {"ko", "va", "ri", "tel", "man", "dor", "su", "len", "bra", "mi",
                                  "zo", "quin", "pa", "gor", "thi", "nel", "ca", "fen", "lo", "rus"};

// Pieces: <unk>, ▁, the letters, then every syllable with and without ▁.
struct Pieces {
  std::unordered_map<std::string, std::int64_t> ids{{"<unk>", 0}, {"\u2581", 1}};
  std::vector<std::pair<std::string, std::string>> merges;

  Pieces() {
    for (char c = 'a'; c <= 'z'; ++c) ids[std::string(1, c)] = std::int64_t(ids.size());
    for (const std::string syllable : kSyllables) {
      for (size_t k = 1; k < syllable.size(); ++k) merges.emplace_back(syllable.substr(0, k), std::string(1, syllable[k]));
      merges.emplace_back("\u2581", syllable);
      ids.emplace(syllable, std::int64_t(ids.size()));
      ids.emplace("\u2581" + syllable, std::int64_t(ids.size()));
    }
  }
};

const Pieces& pieces() {
  static const Pieces p;
  return p;
}

std::shared_ptr<const CtcTokenizer> tokenizer() {
  static const auto t = std::make_shared<const CtcTokenizer>(std::make_shared<const BpeTokenizer>(
      pieces().ids, pieces().merges, std::unordered_map<std::string, std::int64_t>{}));
  return t;
}

// Names of two to four syllables, distinct, the same every run.
std::vector<std::string> termTexts() {
  std::mt19937 random(7);
  std::set<std::string> seen;
  std::vector<std::string> texts;
  while (texts.size() < size_t(kTerms)) {
    std::string text;
    const int count = 2 + int(random() % 3);
    for (int k = 0; k < count; ++k) text += kSyllables[random() % std::size(kSyllables)];
    if (!seen.insert(text).second) continue;
    text[0] = char(text[0] - 'a' + 'A');
    texts.push_back(text);
  }
  return texts;
}

struct Minute {
  CustomVocabularyContext vocabulary{{}, 0.5f, -12.0f, 0.52f, 0.54f, 3};
  std::string transcript;
  std::vector<TokenTiming> timings;
  CtcFrames logProbs;
};

// Common words and, every fifteenth word, a term written with its first
// letter wrong; the CTC frames hear every word as it should be.
Minute minute() {
  Minute m;
  const std::vector<std::string> texts = termTexts();
  for (const std::string& text : texts)
    m.vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer()->encode(text));
  const char* common[] = {"we", "met", "the", "team", "and", "then", "took", "notes", "on", "our",
                          "plan", "for", "next", "week", "so", "it", "was", "good", "to", "see"};
  const auto frame = [](int winner) {
    std::vector<float> scores(kClasses, -30.0f);
    scores[size_t(winner)] = 0.0f;
    return scores;
  };
  for (int n = 0;; ++n) {
    const bool isTerm = n % 15 == 7;
    std::string heard = isTerm ? texts[size_t(n * 37 % kTerms)] : common[n % std::size(common)];
    for (char& c : heard) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string written = heard;
    if (isTerm) written[0] = written[0] == 'b' ? 'p' : 'b';
    const std::vector<std::int64_t> heardPieces = tokenizer()->encode(heard);
    if (m.logProbs.size() + 2 * heardPieces.size() + 1 > size_t(kFrames)) break;
    const double start = double(m.logProbs.size()) * kFrame;
    std::int64_t previous = -1;
    for (std::int64_t piece : heardPieces) {
      if (piece == previous) m.logProbs.push_back(frame(kBlank));
      m.logProbs.push_back(frame(int(piece)));
      previous = piece;
    }
    m.timings.push_back({" " + written, 0, start, double(m.logProbs.size()) * kFrame, 0.9f});
    m.logProbs.push_back(frame(kBlank));
    m.transcript += (m.transcript.empty() ? "" : " ") + written;
  }
  while (m.logProbs.size() < size_t(kFrames)) m.logProbs.push_back(frame(kBlank));
  return m;
}

const Minute& shared() {
  static const Minute m = minute();
  return m;
}

const VocabularyRescorer& rescorer() {
  static const VocabularyRescorer r{AppLogger("VocabularyRescorer"),
                                    std::make_shared<const CtcKeywordSpotter>(CtcModels{}, kBlank),
                                    shared().vocabulary,
                                    tokenizer(),
                                    false,
                                    false,
                                    std::nullopt,
                                    3,
                                    VocabularyRescorer::Config::defaults()};
  return r;
}

void rescoreOnce(benchmark::State& state) {
  const VocabSizeConfig size = ContextBiasingConstants::rescorerConfig(kTerms);
  const auto out = rescorer().ctcTokenRescore(shared().transcript, shared().timings, shared().logProbs, kFrame,
                                              size.cbw, 0.5, std::max(size.minSimilarity, 0.52f));
  state.counters["replaced"] = double(out.replacements.size());
  benchmark::DoNotOptimize(out);
}

void spotOnce(benchmark::State& state) {
  const auto spot = rescorer().spotter->spotKeywordsFromLogProbs(shared().logProbs, kFrame, shared().vocabulary,
                                                                 std::nullopt);
  state.counters["detections"] = double(spot.detections.size());
  benchmark::DoNotOptimize(spot);
}

void BM_Spotting(benchmark::State& state) {
  for (auto _ : state) spotOnce(state);
}

void BM_Rescoring(benchmark::State& state) {
  state.counters["words"] = double(shared().timings.size());
  for (auto _ : state) rescoreOnce(state);
}

void BM_SpottingAndRescoring(benchmark::State& state) {
  for (auto _ : state) {
    spotOnce(state);
    rescoreOnce(state);
  }
}

// Peer: every term against every word, one byte-wise edit distance each.
void BM_PlainEditDistanceScan(benchmark::State& state) {
  std::vector<std::string> words;
  for (const TokenTiming& timing : shared().timings) words.push_back(timing.token.substr(1));
  for (auto _ : state) {
    int total = 0;
    for (const CustomVocabularyTerm& term : shared().vocabulary.terms)
      for (const std::string& word : words) total += StringUtils::levenshteinDistance(term.textLowercased, word);
    benchmark::DoNotOptimize(total);
  }
}

// Peer: every token of every term read in every frame, once.
void BM_PlainFrameScan(benchmark::State& state) {
  for (auto _ : state) {
    float total = 0;
    for (const CustomVocabularyTerm& term : shared().vocabulary.terms)
      for (const std::vector<float>& frame : shared().logProbs)
        for (std::int64_t id : *term.ctcTokenIds) total += frame[size_t(id)] + frame[kBlank];
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_Spotting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rescoring)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpottingAndRescoring)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEditDistanceScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFrameScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace aurelo

BENCHMARK_MAIN();
