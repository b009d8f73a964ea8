// The decision core of VocabularyRescorer: which transcript spans may be
// replaced by which term, how each replacement is proved on the audio, and
// how competing replacements are resolved.
//
// Every replacement passes two gates. The string gate compares normalised
// text (thresholds raised for short words, multi-word spans and stop words).
// The acoustic gate scores the term and the recognised phrase with the
// constrained CTC alignment over the span's frames (plus a margin): the term,
// with its context-biasing bonus, must beat what was recognised.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "aurelo/asr/vocabulary/context_biasing_constants.h"
#include "aurelo/asr/vocabulary/rescoring_stopwords.h"
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"
#include "aurelo/asr/vocabulary/vocabulary_text.h"
#include "foundation/numbers.h"
#include "foundation/text_units.h"

namespace aurelo {

namespace {

// A normalised text as one code per user-perceived character, and the set
// of its codes folded into 64 bits: a code one text has and the other lacks
// costs an edit, which bounds a distance from below without computing it.
struct Codes {
  std::vector<int> chars;
  uint64_t letters = 0;

  Codes() = default;
  explicit Codes(std::vector<int> codes) : chars(std::move(codes)) {
    for (int code : chars) letters |= uint64_t(1) << (static_cast<unsigned>(code) & 63);
  }
  size_t size() const { return chars.size(); }
};

constexpr float kMultiWordSimilarity = 0.55f;
constexpr float kSoundAloneSimilarity = 0.9f;  // a following word this close is a word of its own
constexpr float kBucketWidth = 0.05f;
constexpr float kRescueMinScore = -10.0f;
constexpr size_t kMaxRescueWords = 4;

using vocabulary_text::characterCount;
using vocabulary_text::isPlainAscii;

// Normalised text as one code per user-perceived character, so that the
// many comparisons of a call do not segment the same text again. Plain
// ASCII (what normalised text mostly is) codes as its bytes.
class CharacterCodes {
 public:
  Codes of(const std::string& normalized) {
    if (isPlainAscii(normalized)) return Codes(std::vector<int>(normalized.begin(), normalized.end()));
    std::vector<int> codes;
    for (const std::string& character : vocabulary_text::characters(normalized)) {
      if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) {
        codes.push_back(character[0]);
      } else {
        codes.push_back(ids_.try_emplace(character, 0x80 + int(ids_.size())).first->second);
      }
    }
    return Codes(std::move(codes));
  }

 private:
  std::unordered_map<std::string, int> ids_;
};

int editDistance(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.empty()) return int(b.size());
  if (b.empty()) return int(a.size());
  thread_local std::vector<int> row;
  row.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = int(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = int(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A normalised text compared with many others: edit distances by the
// bit-parallel method (one pass of word operations per character of the
// other text) for texts of up to 64 characters, by the table otherwise.
class Pattern {
 public:
  explicit Pattern(Codes codes) : codes_(std::move(codes)) {
    if (codes_.size() > 64) return;
    for (size_t k = 0; k < codes_.size(); ++k) {
      const int code = codes_.chars[k];
      if (code < 0x80) {
        ascii_[size_t(code)] |= uint64_t(1) << k;
        continue;
      }
      auto it = std::find_if(other_.begin(), other_.end(), [&](const auto& entry) { return entry.first == code; });
      if (it == other_.end()) it = other_.insert(other_.end(), {code, 0});
      it->second |= uint64_t(1) << k;
    }
  }

  size_t size() const { return codes_.size(); }
  uint64_t letters() const { return codes_.letters; }

  int distance(const Codes& text) const {
    const size_t m = codes_.size();
    if (m == 0) return int(text.size());
    if (m > 64) return editDistance(codes_.chars, text.chars);
    const uint64_t last = uint64_t(1) << (m - 1);
    uint64_t positive = ~uint64_t(0), negative = 0;
    int score = int(m);
    for (int code : text.chars) {
      const uint64_t equal = mask(code);
      const uint64_t xv = equal | negative;
      const uint64_t xh = (((equal & positive) + positive) ^ positive) | equal;
      uint64_t ph = negative | ~(xh | positive);
      uint64_t mh = positive & xh;
      if (ph & last) ++score;
      else if (mh & last) --score;
      ph = (ph << 1) | 1;  // the first row counts up: distance to a prefix of nothing
      mh <<= 1;
      positive = mh | ~(xv | ph);
      negative = ph & xv;
    }
    return score;
  }

 private:
  uint64_t mask(int code) const {
    if (code >= 0 && code < 0x80) return ascii_[size_t(code)];
    for (const auto& [c, bits] : other_)
      if (c == code) return bits;
    return 0;
  }

  Codes codes_;
  std::array<uint64_t, 0x80> ascii_{};
  std::vector<std::pair<int, uint64_t>> other_;
};

// Set bits; the portable build has no popcount instruction to call.
int bitCount(uint64_t bits) {
  bits = bits - ((bits >> 1) & 0x5555555555555555ULL);
  bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return int((bits * 0x0101010101010101ULL) >> 56);
}

// stringSimilarity of two normalised texts when it can reach `floor`;
// otherwise some value below `floor` (the length difference, or the codes
// one text lacks, already keep it there), which no threshold at or above
// `floor` lets through.
float similarity(const Pattern& form, const Codes& text, float floor) {
  const size_t longer = std::max(form.size(), text.size());
  if (longer == 0) return 1.0f;
  const size_t gap = longer - std::min(form.size(), text.size());
  const int missing = std::max(bitCount(form.letters() & ~text.letters), bitCount(text.letters & ~form.letters()));
  const float bound = 1.0f - float(std::max(gap, size_t(missing))) / float(longer);
  if (bound < floor) return bound;
  return 1.0f - float(form.distance(text)) / float(longer);
}

float bestSimilarity(const Codes& text, const std::vector<Pattern>& forms, float floor) {
  float best = -1.0f;
  for (const Pattern& form : forms) best = std::max(best, similarity(form, text, floor));
  return best;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string firstWord(const std::string& phrase) {
  const size_t space = phrase.find(' ');
  return space == std::string::npos ? phrase : phrase.substr(0, space);
}

// A time in frames, floored; times come from the recogniser and are finite.
int frameAt(double seconds, double frameDuration) {
  const double frames = std::floor(seconds / frameDuration);
  return int(std::clamp(frames, double(std::numeric_limits<int>::min() / 2), double(std::numeric_limits<int>::max() / 2)));
}

}  // namespace

// The working state of one call: the words and what every term needs,
// computed once and shared by the passes.
struct VocabularyRescorer::Scan {
  struct Term {
    const CustomVocabularyTerm* term = nullptr;
    std::string normalizedText;
    std::vector<NormalizedForm> forms;
    std::set<std::string> formSet;
    std::vector<Pattern> allForms, oneWordForms, multiWordForms;
    int minWords = 0, maxWords = 0;
    int textLength = 0;  // characters of the term's text
    std::vector<int> tokens;
    float baseThreshold = 0;
  };

  const std::string& transcript;
  const CtcFrames& logProbs;
  double frameDuration;
  float cbw;
  double marginSeconds;
  float minSimilarity;

  std::vector<WordTiming> modifiedWords;
  std::vector<std::string> normalized;
  std::vector<Codes> wordCodes;
  // Word i joined with the next one, and with the next two (empty when
  // those words are missing or normalise to nothing).
  std::vector<Codes> pairCodes, tripleCodes;
  // Per word: a stop word, one of the multi-word stop words, a vocabulary form.
  std::vector<bool> isStopword, isMultiWordStopword, isVocabularyForm;
  std::vector<float> similarities;  // scratch: every word against one term
  std::set<std::string> vocabularyNormalizedSet;
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;
  CharacterCodes codes;
  std::unordered_map<std::string, std::vector<const std::vector<std::string>*>> aliasesByText;
  // By position in the vocabulary; a term prepared once is kept (one that
  // cannot be rescored keeps no term pointer).
  std::vector<std::optional<Term>> terms;

  // The term prepared, or none when it cannot be rescored (too short, no tokens).
  const Term* prepared(const VocabularyRescorer& rescorer, const CustomVocabularyTerm& term);
  // "Another vocabulary term": one of the vocabulary's forms, not the term's own.
  bool isOtherTerm(const Term& term, const std::string& normalizedText) const {
    return vocabularyNormalizedSet.contains(normalizedText) && !term.formSet.contains(normalizedText);
  }
  bool isOtherTerm(const Term& term, int word) const {
    return isVocabularyForm[size_t(word)] && !term.formSet.contains(normalized[size_t(word)]);
  }
  std::string phrase(int first, int count) const {
    std::vector<std::string> pieces;
    for (int k = first; k < first + count; ++k) pieces.push_back(modifiedWords[size_t(k)].word);
    return joined(pieces);
  }
  CTCMatchCandidate candidate(const Term& term, int first, int count, float similarity) const {
    CTCMatchCandidate c{phrase(first, count), term.term->text, term.tokens, similarity, count, {}, 0, 0};
    for (int k = first; k < first + count; ++k) c.spanIndices.push_back(k);
    c.spanStartTime = modifiedWords[size_t(first)].startTime;
    c.spanEndTime = modifiedWords[size_t(first + count - 1)].endTime;
    return c;
  }
};

const VocabularyRescorer::Scan::Term* VocabularyRescorer::Scan::prepared(const VocabularyRescorer& rescorer,
                                                                        const CustomVocabularyTerm& term) {
  const size_t index = size_t(&term - rescorer.vocabulary.terms.data());
  terms.resize(rescorer.vocabulary.terms.size());
  if (terms[index]) return terms[index]->term ? &*terms[index] : nullptr;
  Term& entry = terms[index].emplace();
  const std::optional<std::vector<std::int64_t>>& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
  if (characterCount(term.text) < rescorer.vocabulary.minTermLength || !ids || ids->empty()) return nullptr;
  entry.term = &term;
  entry.tokens.assign(ids->begin(), ids->end());
  entry.baseThreshold = term.minSimilarity.value_or(minSimilarity);
  entry.normalizedText = normalizeForSimilarity(term.text);
  entry.textLength = characterCount(term.text);
  // The term's forms: its text, the aliases of every term written the same
  // (itself included), then its own aliases; normalised, first one wins.
  std::vector<std::string> texts{term.text};
  for (const std::vector<std::string>* aliases : aliasesByText[term.textLowercased])
    texts.insert(texts.end(), aliases->begin(), aliases->end());
  if (term.aliases) texts.insert(texts.end(), term.aliases->begin(), term.aliases->end());
  for (const std::string& text : texts) {
    std::string form = normalizeForSimilarity(text);
    if (form.empty() || !entry.formSet.insert(form).second) continue;
    const int words = int(std::count(form.begin(), form.end(), ' ')) + 1;
    const Codes formCodes = codes.of(form);
    entry.allForms.emplace_back(formCodes);
    if (words >= 2) {
      entry.minWords = entry.multiWordForms.empty() ? words : std::min(entry.minWords, words);
      entry.maxWords = std::max(entry.maxWords, words);
      entry.multiWordForms.emplace_back(formCodes);
    } else {
      entry.oneWordForms.emplace_back(formCodes);
    }
    entry.forms.push_back({std::move(form), words});
  }
  return &entry;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcFrames& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  // Frame indices need a positive, finite frame length; anything else has no
  // frames to prove a replacement on.
  if (words.empty() || logProbs.empty() || !(frameDuration > 0) || !std::isfinite(frameDuration))
    return {transcript, {}, false};
  Scan scan{transcript, logProbs, frameDuration, cbw, marginSeconds, minSimilarity};
  scan.modifiedWords = std::move(words);
  for (const WordTiming& word : scan.modifiedWords) {
    scan.normalized.push_back(normalizeForSimilarity(word.word));
    scan.wordCodes.push_back(scan.codes.of(scan.normalized.back()));
  }
  const size_t count = scan.normalized.size();
  scan.pairCodes.resize(count);
  scan.tripleCodes.resize(count);
  for (size_t i = 0; i + 1 < count; ++i) {
    const std::string& n1 = scan.normalized[i + 1];
    if (n1.empty()) continue;
    scan.pairCodes[i] = scan.codes.of(scan.normalized[i] + n1);
    if (i + 2 < count && !scan.normalized[i + 2].empty())
      scan.tripleCodes[i] = scan.codes.of(scan.normalized[i] + n1 + scan.normalized[i + 2]);
  }
  scan.vocabularyNormalizedSet = buildVocabularyNormalizedSet();
  for (const std::string& word : scan.normalized) {
    scan.isStopword.push_back(stopwords().contains(word));
    scan.isMultiWordStopword.push_back(multiWordStopwords().contains(word));
    scan.isVocabularyForm.push_back(scan.vocabularyNormalizedSet.contains(word));
  }
  for (const CustomVocabularyTerm& term : vocabulary.terms)
    if (term.aliases) scan.aliasesByText[term.textLowercased].push_back(&*term.aliases);
  if (debugMode) {
    logger.debug(std::string("=== VocabularyRescorer (Constrained CTC - ") +
                 (useBKTree ? "Word-Centric" : "Term-Centric") + ") ===");
    logger.debug("Words: " + std::to_string(scan.modifiedWords.size()) + ", frames: " +
                 std::to_string(logProbs.size()) + ", vocab: " + std::to_string(vocabulary.terms.size()) +
                 ", frame duration: " + foundation::formatFixed(frameDuration, 4) + "s, CBW: " +
                 foundation::formatFixed(cbw, 2) + ", margin: " + foundation::formatFixed(marginSeconds, 2) +
                 "s, min similarity: " + foundation::formatFixed(minSimilarity, 2) +
                 (useBKTree ? (bkTree ? ", BK-tree O(W × log V)" : ", Linear scan O(W × V)") : ""));
  }
  return useBKTree ? rescoreWithConstrainedCTCWordCentric(scan) : rescoreWithConstrainedCTCTermCentric(scan);
}

float VocabularyRescorer::checkLengthRatioRules(int wordLength, int termLength, float minSimilarity) {
  termLength = std::max(termLength, 1);
  if (float(wordLength) / float(termLength) < ContextBiasingConstants::lengthRatioThreshold &&
      wordLength <= ContextBiasingConstants::shortWordMaxLength)
    return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
  return minSimilarity;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(Scan& scan) const {
  const int wordCount = int(scan.modifiedWords.size());
  // The threshold of a compound or window over words [first, first + count).
  const auto spanThreshold = [&](float base, int first, int count) {
    float t = std::max(base, kMultiWordSimilarity);
    for (int k = first; k < first + count; ++k)
      if (scan.isMultiWordStopword[size_t(k)]) t = std::max(t, ContextBiasingConstants::stopwordSpanSimilarity);
    return t;
  };
  const auto consider = [&](const Scan::Term& term, int first, int count, float similarity) {
    CTCMatchCandidate candidate = scan.candidate(term, first, count, similarity);
    CTCMatchResult result = evaluateCTCMatch(candidate, scan);
    if (result.shouldReplace) scan.pending.push_back({std::move(candidate), std::move(result), similarity});
  };

  for (const CustomVocabularyTerm& vocabularyTerm : vocabulary.terms) {
    const Scan::Term* term = scan.prepared(*this, vocabularyTerm);
    if (term == nullptr) continue;
    if (!term->multiWordForms.empty()) {
      // A term of five words or more is not looked for at all.
      if (term->minWords >= 5) continue;
      const float floor = std::max(term->baseThreshold, kMultiWordSimilarity);
      for (int size = std::max(2, term->minWords); size <= std::min(4, term->maxWords + 1) && size <= wordCount; ++size) {
        for (int first = 0; first + size <= wordCount; ++first) {
          const std::string p = normalizeForSimilarity(scan.phrase(first, size));
          if (p.empty() || p == term->normalizedText || scan.isOtherTerm(*term, p)) continue;
          const float s = bestSimilarity(scan.codes.of(p), term->multiWordForms, floor);
          if (s >= floor) consider(*term, first, size, s);
        }
      }
    }
    if (term->oneWordForms.empty()) continue;
    const int termLength = term->textLength;
    // Each word against the term's one-word forms, exact at least down to
    // the term's threshold and to the bar of a word that stands on its own.
    const float floor = term->baseThreshold;
    std::vector<float>& alone = scan.similarities;
    alone.resize(size_t(wordCount));
    for (int k = 0; k < wordCount; ++k)
      alone[size_t(k)] = bestSimilarity(scan.wordCodes[size_t(k)], term->oneWordForms, std::min(floor, kSoundAloneSimilarity));
    const auto aloneIsWord = [&](int k) { return alone[size_t(k)] >= kSoundAloneSimilarity; };
    for (int i = 0; i < wordCount; ++i) {
      const std::string& w = scan.normalized[size_t(i)];
      if (w.empty()) continue;
      float best = alone[size_t(i)];
      int span = 1;
      const bool hasNext = i + 1 < wordCount && !scan.normalized[size_t(i) + 1].empty();
      if (hasNext && termLength >= 4 && !aloneIsWord(i + 1)) {
        const float s = bestSimilarity(scan.pairCodes[size_t(i)], term->oneWordForms, floor);
        if (s > best) best = s, span = 2;
      }
      if (hasNext && i + 2 < wordCount && !scan.normalized[size_t(i) + 2].empty() && termLength >= 8 &&
          !aloneIsWord(i + 1) && !aloneIsWord(i + 2)) {
        const float s = bestSimilarity(scan.tripleCodes[size_t(i)], term->oneWordForms, floor);
        if (s > best) best = s, span = 3;
      }
      // Every threshold is at least the term's own: nothing below it passes.
      if (best < floor) continue;
      if (w == term->normalizedText || scan.isOtherTerm(*term, i)) continue;
      float threshold;
      if (span == 1) {
        if (scan.isStopword[size_t(i)]) {
          if (debugMode)
            logger.debug("    [STOPWORD] '" + w + "' is a stopword, skipping replacement with '" + vocabularyTerm.text + "'");
          continue;
        }
        threshold = checkLengthRatioRules(int(scan.wordCodes[size_t(i)].size()), term->textLength, term->baseThreshold);
      } else {
        threshold = spanThreshold(term->baseThreshold, i, span);
      }
      if (best >= threshold) consider(*term, i, span, best);
    }
  }
  if (config.spotterRescueEnabled &&
      vocabulary.terms.size() <= size_t(ContextBiasingConstants::largeVocabThreshold))
    collectSpotterAnchoredCandidates(scan);
  return finalizeReplacements(scan);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(Scan& scan) const {
  const int wordCount = int(scan.modifiedWords.size());
  float searchFloor = scan.minSimilarity;
  for (const CustomVocabularyTerm& term : vocabulary.terms)
    if (term.minSimilarity) searchFloor = std::min(searchFloor, *term.minSimilarity);
  for (int j = 0; j < wordCount; ++j) {
    const std::string& w = scan.normalized[size_t(j)];
    if (w.empty()) continue;
    std::vector<std::string> adjacent;
    for (int k = j + 1; k < wordCount && adjacent.size() < 3 && !scan.normalized[size_t(k)].empty(); ++k)
      adjacent.push_back(scan.normalized[size_t(k)]);
    for (const CandidateMatch& match : findCandidateTermsForWord(w, adjacent, scan.minSimilarity, searchFloor)) {
      // The match holds a copy: find the vocabulary's own term to prepare.
      const auto own = std::find(vocabulary.terms.begin(), vocabulary.terms.end(), match.term);
      if (own == vocabulary.terms.end()) continue;
      const Scan::Term* term = scan.prepared(*this, *own);
      if (term == nullptr) continue;
      const int span = match.spanLength;
      std::vector<std::string> spanWords(scan.normalized.begin() + j, scan.normalized.begin() + j + span);
      const std::string p = span == 1 ? w : joined(spanWords);
      if (p == term->normalizedText || scan.isOtherTerm(*term, p)) continue;
      float threshold = term->baseThreshold;
      if (span == 1) {
        if (stopwords().contains(w)) continue;
        threshold = checkLengthRatioRules(int(scan.wordCodes[size_t(j)].size()), term->textLength, threshold);
      } else {
        threshold = std::max(threshold, kMultiWordSimilarity);
        for (const std::string& word : spanWords)
          if (multiWordStopwords().contains(word))
            threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
      }
      if (match.similarity < threshold) continue;
      CTCMatchCandidate candidate = scan.candidate(*term, j, span, match.similarity);
      CTCMatchResult result = evaluateCTCMatch(candidate, scan);
      if (result.shouldReplace) scan.pending.push_back({std::move(candidate), std::move(result), match.similarity});
    }
  }
  return finalizeReplacements(scan);
}

std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end) {
  if (words.empty() || start >= end) return {};
  std::vector<int> covered;
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k].endTime < start) continue;
    if (words[k].startTime > end) break;
    if (!covered.empty() && covered.back() + 1 != int(k)) break;  // only the leading run
    covered.push_back(int(k));
  }
  if (!covered.empty()) return covered;
  const double middle = (start + end) / 2;
  size_t nearest = 0;
  for (size_t k = 1; k < words.size(); ++k) {
    const auto distance = [&](size_t i) { return std::fabs((words[i].startTime + words[i].endTime) / 2 - middle); };
    if (distance(k) < distance(nearest)) nearest = k;
  }
  return {int(nearest)};
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(Scan& scan) const {
  if (!spotter) return;
  CtcKeywordSpotter::SpotKeywordsResult spot =
      spotter->spotKeywordsFromLogProbs(scan.logProbs, scan.frameDuration, vocabulary, kRescueMinScore);
  std::stable_sort(spot.detections.begin(), spot.detections.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  std::set<std::string> seen;
  for (const CtcKeywordSpotter::KeywordDetection& detection : spot.detections) {
    if (characterCount(detection.term.text) < vocabulary.minTermLength) continue;
    const std::vector<int> covered = wordIndices(scan.modifiedWords, detection.startTime, detection.endTime);
    if (covered.empty() || covered.size() > kMaxRescueWords) continue;
    const std::string key =
        detection.term.text + ":" + std::to_string(covered.front()) + ":" + std::to_string(covered.size());
    if (!seen.insert(key).second) continue;
    const auto own = std::find(vocabulary.terms.begin(), vocabulary.terms.end(), detection.term);
    if (own == vocabulary.terms.end()) continue;
    const Scan::Term* term = scan.prepared(*this, *own);
    if (term == nullptr) continue;
    const int count = int(covered.size());
    const std::string p = normalizeForSimilarity(scan.phrase(covered.front(), count));
    if (scan.isOtherTerm(*term, p) || p == term->normalizedText || term->formSet.contains(p)) continue;
    const bool allStopwords = std::all_of(covered.begin(), covered.end(),
                                          [&](int k) { return stopwords().contains(scan.normalized[size_t(k)]); });
    if (allStopwords) continue;  // one stop word, or a cover of nothing but stop words
    const float s = bestSimilarity(scan.codes.of(p), term->allForms, -1.0f);
    const float floor = std::max(count == 1 ? config.spotterRescueMinSimilarity : config.spotterRescueMultiWordMinSimilarity,
                                 own->minSimilarity.value_or(0.0f));
    if (s < floor) continue;
    CTCMatchCandidate candidate = scan.candidate(*term, covered.front(), count, s);
    CTCMatchResult result = evaluateCTCMatch(candidate, scan);
    if (result.shouldReplace) scan.pending.push_back({std::move(candidate), std::move(result), s});
  }
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                         const Scan& scan) const {
  const double fd = scan.frameDuration;
  const int margin = frameAt(scan.marginSeconds, fd);
  const int start = std::max(0, frameAt(candidate.spanStartTime, fd) - margin);
  const int end = std::min(int(scan.logProbs.size()), frameAt(candidate.spanEndTime, fd) + margin);
  const auto score = [&](const std::vector<int>& tokens) {
    return CtcDPAlgorithm::ctcWordSpotConstrained(scan.logProbs, tokens, start, end,
                                                  spotter ? spotter->blankId() : -1)
        .score;
  };
  const float inf = std::numeric_limits<float>::infinity();
  float vocabScore = score(candidate.vocabTokens);
  if (!ctcTokenizer || !spotter) return {false, -inf, vocabScore, candidate.vocabTerm, "No tokenizer available"};

  std::vector<int> kept = candidate.vocabTokens;
  const std::vector<std::int64_t> bare = ctcTokenizer->encodeWithoutBoundary(candidate.vocabTerm);
  if (!bare.empty() && !std::equal(bare.begin(), bare.end(), kept.begin(), kept.end())) {
    const std::vector<int> bareTokens(bare.begin(), bare.end());
    if (const float s = score(bareTokens); s > vocabScore) vocabScore = s, kept = bareTokens;
  }
  const std::vector<std::int64_t> original = ctcTokenizer->encode(candidate.originalPhrase);
  if (original.empty()) return {false, -inf, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  const float originalScore = score(std::vector<int>(original.begin(), original.end()));
  const float boosted = vocabScore + config.adaptiveCbw(scan.cbw, std::int64_t(kept.size()));
  const std::string reason = std::string(candidate.spanLength == 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") +
                             ": '" + candidate.vocabTerm + "'=" + foundation::formatFixed(boosted, 2) + " > '" +
                             candidate.originalPhrase + "'=" + foundation::formatFixed(originalScore, 2);
  if (debugMode) logger.debug("    " + reason);
  return {originalScore < boosted, originalScore, boosted,
          preserveCapitalization(firstWord(candidate.originalPhrase), candidate.vocabTerm), reason};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(Scan& scan) const {
  // Closer matches first, in buckets of 0.05 so that near-equal ones are
  // decided by span: the shorter span first, else the closer match.
  const auto bucket = [](float similarity) { return std::round(similarity / kBucketWidth); };
  std::stable_sort(scan.pending.begin(), scan.pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
    if (bucket(a.similarity) != bucket(b.similarity)) return bucket(a.similarity) > bucket(b.similarity);
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  for (const PendingReplacement& entry : scan.pending) {
    const std::vector<int>& span = entry.candidate.spanIndices;
    if (span.empty() || std::any_of(span.begin(), span.end(), [&](int k) { return scan.replacedIndices.contains(k); }))
      continue;
    scan.modifiedWords[size_t(span.front())].word = entry.result.replacement;
    for (size_t k = 1; k < span.size(); ++k) scan.modifiedWords[size_t(span[k])].word.clear();
    scan.replacedIndices.insert(span.begin(), span.end());
    scan.replacements.push_back({entry.candidate.originalPhrase, entry.result.originalScore, entry.result.replacement,
                                 entry.result.boostedVocabScore, true, entry.result.reason});
  }
  std::vector<std::string> kept;
  for (const WordTiming& word : scan.modifiedWords)
    if (!word.word.empty()) kept.push_back(word.word);
  RescoreOutput output{joined(kept), std::move(scan.replacements), false};
  output.wasModified = !output.replacements.empty();
  if (debugMode) {
    logger.debug("Final: '" + output.text + "' (" + std::to_string(output.replacements.size()) + " replacements)");
    logger.debug(std::string(43, '='));
  }
  return output;
}

}  // namespace aurelo
