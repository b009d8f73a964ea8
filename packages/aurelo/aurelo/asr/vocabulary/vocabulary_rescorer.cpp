/*
 * Turns recogniser tokens into timed words, brings text into a comparable form and finds the
 * vocabulary terms that a word, alone or joined with its adjacent words, may stand for.
 * normalizeForSimilarity is the common ground: vocabulary texts pass through it, and
 * findCandidateTermsForWord expects its word arguments to be in that form already.
 * stringSimilarity scores a pair by edit distance, and the candidates come back best first. The
 * lookups are const and work on the vocabulary the rescorer was created with.
 */
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "aurelo/asr/vocabulary/context_biasing_constants.h"
#include "aurelo/asr/vocabulary/vocabulary_text.h"
#include "aurelo/shared/string_utils.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"

namespace aurelo {

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

// Counts graphemes, not bytes, so an accented letter weighs the same as a plain one in the ratios
// and radii below.
int length(std::string_view text) { return static_cast<int>(foundation::graphemeCount(text)); }

// Similarity scaled down by how much the two lengths differ.
float lengthPenalised(const std::string& compound, const std::string& key) {
  // With "newyor" against "newyork" the similarity is 1 - 1/7 = 0.857 and the factor sqrt(6/7) =
  // 0.926, which gives about 0.79. Two empty texts take the ratio 1, which avoids dividing zero by
  // zero.
  const float a = static_cast<float>(length(compound));
  const float b = static_cast<float>(length(key));
  const float ratio = std::max(a, b) > 0 ? std::min(a, b) / std::max(a, b) : 1.0f;
  return VocabularyRescorer::stringSimilarity(compound, key) * std::sqrt(ratio);
}

// Reads the first `count` words without a bounds check, so the caller must keep `count` within the
// list. "new" with {"york", "city"} and a count of 1 gives "new york".
std::string joinedWith(const std::vector<std::string>& words, size_t count, const std::string& first) {
  std::string out = first;
  for (size_t i = 0; i < count; ++i) out += " " + words[i];
  return out;
}

int wordCount(const std::string& normalized) {
  int count = 0;
  size_t start = 0;
  while (start < normalized.size()) {
    const size_t space = normalized.find(' ', start);
    const size_t end = space == std::string::npos ? normalized.size() : space;
    // Two spaces in a row, or one at either end, enclose no characters and so add no word.
    if (end > start) ++count;
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return count;
}

char32_t firstScalar(std::string_view text) {
  const std::vector<char32_t> scalars = foundation::unicodeScalars(text);
  // Zero stands for an empty text; it is neither upper nor lower case, so the case tests reject
  // it.
  return scalars.empty() ? 0 : scalars.front();
}

}  // namespace

bool isWordBoundary(std::string_view token) { return token.starts_with(kWordBoundary) || token.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view token) {
  // At most one marker or space is removed. The marker takes three bytes in UTF-8, hence its size
  // and not 1.
  if (token.starts_with(kWordBoundary)) return std::string(token.substr(kWordBoundary.size()));
  if (token.starts_with(' ')) return std::string(token.substr(1));
  return std::string(token);
}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaults() {
  // The values are positional, so their order must follow the fields of Config. They are read on
  // the first call and then kept for the process.
  static const Config config{
      ContextBiasingConstants::defaultUseAdaptiveThresholds,
      ContextBiasingConstants::defaultReferenceTokenCount,
      ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
      ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
      ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
      ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
      ContextBiasingConstants::defaultSpotterRescueEnabled(),
  };
  return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  if (!useAdaptiveThresholds) return baseCbw;
  if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
    // A count of zero or less is treated as one, so the power never sees a zero or negative base.
    const double ratio = static_cast<double>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<double>(shortTermCbwTaperPivot);
    return baseCbw * static_cast<float>(std::pow(ratio, static_cast<double>(shortTermCbwTaperExponent)));
  }
  if (tokenCount > referenceTokenCount) {
    const double ratio = static_cast<double>(tokenCount) / static_cast<double>(referenceTokenCount);
    return baseCbw * static_cast<float>(1.0 + 0.3 * std::log2(ratio));
  }
  return baseCbw;
}

VocabularyRescorer VocabularyRescorer::create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                              CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  // A folder given by the caller wins over the default one. If loading the tokenizer throws, no
  // rescorer is built.
  const std::filesystem::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
  std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(folder);
  return VocabularyRescorer{AppLogger("VocabularyRescorer"),
                            std::move(spotter),
                            std::move(vocabulary),
                            std::move(tokenizer),
                            false,
                            ContextBiasingConstants::useBkTree,
                            std::nullopt,
                            ContextBiasingConstants::bkTreeMaxDistance,
                            config};
}

// Joins tokens into words: one with a boundary prefix starts a word, and those without it extend
// the word and its end time. " Yo" at 0.3 to 0.4 followed by "rk" at 0.4 to 0.6 gives "York" from
// 0.3 to 0.6.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::optional<WordTiming> current;
  // Does nothing when no word is open, so it may be called at each boundary. A word that is blank
  // after trimming, such as a lone marker followed by another boundary, is dropped.
  const auto close = [&] {
    if (!current) return;
    current->word = foundation::trimmingWhitespace(current->word);
    if (!current->word.empty()) words.push_back(*current);
    current.reset();
  };
  for (const TokenTiming& token : tokenTimings) {
    // Skipped before the boundary test, so a blank between two pieces neither splits the word nor
    // moves its end time.
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
    if (isWordBoundary(token.token)) {
      close();
      const std::vector<std::string> characters = vocabulary_text::characters(token.token);
      std::string rest;
      // Starts at 1 to drop the boundary as one whole character, whether it is a single byte or
      // three.
      for (size_t i = 1; i < characters.size(); ++i) rest += characters[i];
      current = WordTiming{rest, token.startTime, token.endTime};
    } else if (current) {
      current->word += token.token;
      current->endTime = token.endTime;
    } else {
      // The first token may lack a boundary; it still opens a word, so no text is lost.
      current = WordTiming{token.token, token.startTime, token.endTime};
    }
  }
  // No boundary follows the last word, so it has to be closed here.
  close();
  return words;
}

// Lowers the case, keeps letters, marks, numbers, apostrophes and hyphens, and turns a run of
// blanks into one space. Other characters vanish without leaving a gap: " Hello,\tWorld! " becomes
// "hello world" and "A.B" becomes "ab". A change of rule belongs in both branches, or a plain text
// and an accented one would be compared under different rules.
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  if (vocabulary_text::isPlainAscii(text)) {
    // The same rules over bytes: ASCII's letters and digits are its alphanumerics.
    std::string out;
    // Starting as if a space had just been written suppresses leading blanks.
    bool lastWasSpace = true;
    for (char c : text) {
      const bool upper = c >= 'A' && c <= 'Z';
      if (upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-') {
        out += upper ? static_cast<char>(c - 'A' + 'a') : c;
        lastWasSpace = false;
      } else if ((c == '\t' || c == '\n' || c == ' ') && !lastWasSpace) {
        out += ' ';
        lastWasSpace = true;
      }
    }
    // Runs are already collapsed, so there is at most one space to remove at the end.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  icu::UnicodeString out;
  bool lastWasSpace = true;
  for (char32_t c : foundation::unicodeScalars(foundation::lowercased(text))) {
    if (foundation::isLetterMarkOrNumber(c) || c == U'\'' || c == U'-') {
      out.append(static_cast<UChar32>(c));
      lastWasSpace = false;
    } else if (c == U'\t' || c == U'\n' || c == U' ') {
      if (!lastWasSpace) {
        out.append(static_cast<UChar32>(U' '));
        lastWasSpace = true;
      }
    }
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return foundation::trimmingWhitespaceAndNewlines(utf8);
}

// One minus the edit distance over the longer length, ignoring case. "kubernets" against
// "kubernetes" has distance 1 and length 10, which gives 0.9. Lengths are taken after lowering the
// case, as the distance is.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  const std::string lowerA = foundation::lowercased(a);
  const std::string lowerB = foundation::lowercased(b);
  const int longer = std::max(length(lowerA), length(lowerB));
  // Two empty texts count as equal, which also keeps the division below away from zero.
  if (longer == 0) return 1.0f;
  const int distance = StringUtils::levenshteinDistance(lowerA, lowerB);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Only ever raises the first letter: "New" with "york" gives "York", while a replacement that does
// not start in lower case is returned as it stands, as is one for a lower-case original.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
  if (original.empty() || replacement.empty()) return std::string(replacement);
  if (!u_isupper(static_cast<UChar32>(firstScalar(original))) ||
      !u_islower(static_cast<UChar32>(firstScalar(replacement)))) {
    return std::string(replacement);
  }
  std::vector<std::string> characters = vocabulary_text::characters(replacement);
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(characters.front());
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital. The upper-case form may also be longer than the original character,
  // so the text is rebuilt and not patched in place.
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  for (size_t i = 1; i < characters.size(); ++i) out += characters[i];
  return out;
}

std::set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::set<std::string> normalized;
  const auto add = [&](const std::string& text) {
    std::string form = normalizeForSimilarity(text);
    // Text made only of dropped characters, such as "++", has no form, and an empty key must not
    // enter the set.
    if (!form.empty()) normalized.insert(std::move(form));
  };
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    add(term.text);
    if (term.aliases) {
      for (const std::string& alias : *term.aliases) add(alias);
    }
  }
  return normalized;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  // The term's own text goes first and `seen` keeps the first occurrence, so it leads the result
  // unless its form is empty. Aliases come from vocabulary entries spelled the same apart from
  // case, then from the term itself, which need not be in the vocabulary.
  std::vector<std::string> texts{term.text};
  for (const CustomVocabularyTerm& other : vocabulary.terms) {
    if (other.textLowercased == term.textLowercased && other.aliases) {
      texts.insert(texts.end(), other.aliases->begin(), other.aliases->end());
    }
  }
  if (term.aliases) texts.insert(texts.end(), term.aliases->begin(), term.aliases->end());
  std::vector<NormalizedForm> forms;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    std::string normalized = normalizeForSimilarity(text);
    if (normalized.empty() || !seen.insert(normalized).second) continue;
    // Counted before the move below: braces are evaluated from left to right, so counting inside
    // them would read a moved-from string.
    const int words = wordCount(normalized);
    forms.push_back({std::move(normalized), words});
  }
  return forms;
}

// Scores the word alone, glued to the adjacent words and joined to them with spaces, and returns
// the matches that reach the threshold. The span is the number of words a match covers. One term
// may appear several times with different spans.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
  std::vector<CandidateMatch> matches;
  if (normalizedWord.empty()) return matches;
  const auto consider = [&](const CustomVocabularyTerm& term, float similarity, int span) {
    // A term's own minimum replaces the general one in either direction.
    if (similarity >= term.minSimilarity.value_or(minSimilarity)) matches.push_back({term, similarity, span});
  };
  const bool hasFirst = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
  // The third word counts only if the second is there, as the glued text must have no gap. "data"
  // and "base" glued together can then reach the key "database".
  const bool hasSecond = adjacentNormalized.size() >= 2 && hasFirst && !adjacentNormalized[1].empty();
  const std::string c2 = hasFirst ? normalizedWord + adjacentNormalized[0] : std::string();
  const std::string c3 = hasSecond ? c2 + adjacentNormalized[1] : std::string();
  // At most three adjacent words are used, so phrases run from two to four words.
  const size_t phraseCount = std::min<size_t>(3, adjacentNormalized.size());

  // The linear scan also serves when the tree is switched on but not set. It compares each term's
  // text and does not look at aliases.
  if (!useBKTree || !bkTree) {
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
      const std::string key = normalizeForSimilarity(term.text);
      if (key.empty()) continue;
      if (wordCount(key) <= 1) {
        consider(term, stringSimilarity(normalizedWord, key), 1);
        if (hasFirst) consider(term, lengthPenalised(c2, key), 2);
        if (hasSecond && length(c3) >= 6) consider(term, lengthPenalised(c3, key), 3);
      } else {
        for (size_t k = 1; k <= phraseCount; ++k) {
          consider(term, stringSimilarity(joinedWith(adjacentNormalized, k, normalizedWord), key), static_cast<int>(k) + 1);
        }
      }
    }
  } else {
    const float floor = searchFloor.value_or(minSimilarity);
    // The search floor can only widen the radius: a value above minSimilarity changes nothing, and
    // `consider` still applies the real threshold.
    const float r = 1.0f - std::min(minSimilarity, floor);
    const auto radius = [&](const std::string& text, int cap) {
      // Turns the allowed dissimilarity into a number of edits. At 0.52, r is 0.48 and ten
      // characters allow floor(4.8) = 4, subject to the cap. Texts under three characters count as
      // three, so a two-letter word gets one edit, not none.
      return std::min(cap, static_cast<int>(std::floor(r * static_cast<float>(std::max(length(text), 3)))));
    };
    for (const auto& result : bkTree->search(normalizedWord, radius(normalizedWord, bkTreeMaxDistance))) {
      // The tree selects by distance alone, so the similarity is worked out again and tested
      // against the threshold.
      consider(result.term, stringSimilarity(normalizedWord, result.normalizedText), 1);
    }
    if (hasFirst) {
      for (const auto& result : bkTree->search(c2, radius(c2, bkTreeMaxDistance))) {
        consider(result.term, lengthPenalised(c2, result.normalizedText), 2);
      }
    }
    if (hasSecond && length(c3) >= 6) {
      const int c3Radius = std::min(bkTreeMaxDistance, static_cast<int>(std::floor(r * static_cast<float>(length(c3)))));
      for (const auto& result : bkTree->search(c3, c3Radius)) {
        consider(result.term, lengthPenalised(c3, result.normalizedText), 3);
      }
    }
    for (size_t span = 2; span <= phraseCount + 1 && !adjacentNormalized.empty(); ++span) {
      const std::string phrase = joinedWith(adjacentNormalized, span - 1, normalizedWord);
      // Phrases may differ by one edit more than single or glued words, hence the higher cap.
      for (const auto& result : bkTree->search(phrase, radius(phrase, bkTreeMaxDistance + 1))) {
        consider(result.term, stringSimilarity(phrase, result.normalizedText), static_cast<int>(span));
      }
    }
  }

  // Equal scores go to the longer span: if "data" and "database" both score 1, the two-word match
  // comes first. The stable sort leaves full ties in the order they were found.
  std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return matches;
}

}  // namespace aurelo
