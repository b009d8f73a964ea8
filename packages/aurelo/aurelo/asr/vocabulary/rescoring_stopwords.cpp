/*
 * Builds the two stopword sets from four word lists: the full set takes all four, the multi-word
 * set only the function words and the pronouns with question words. Both are made on first use by
 * the same helper.
 */
#include "aurelo/asr/vocabulary/rescoring_stopwords.h"

#include <string_view>

namespace aurelo {

namespace {

// Articles, conjunctions, prepositions, auxiliaries and modals first: the
// multi-word set is these 54 followed by the pronouns and question words.
constexpr std::string_view kFunctionWords[] = {
    "a",     "an",   "the",   "some",  "any",   "no",    "every", "each",   "all",   "and",     "or",
    "but",   "so",   "if",    "then",  "than",  "as",    "in",    "on",     "at",    "to",      "for",
    "of",    "with", "by",    "from",  "up",    "down",  "out",   "about",  "into",  "over",    "after",
    "before", "between", "under", "is", "are",  "was",   "were",  "be",     "been",  "being",   "am",
    "have",  "has",  "had",   "do",    "does",  "did",   "will",  "would",  "can",   "could"};

constexpr std::string_view kCommonVerbs[] = {"go",   "goes",  "went", "come", "comes", "came",  "get",
                                             "got",  "take",  "took", "make", "made",  "say",   "said",
                                             "see",  "saw",   "know", "knew", "think", "thought"};

constexpr std::string_view kPronounsAndQuestions[] = {
    "i",     "you",   "he",    "she",   "it",  "we",   "they", "me",   "him",  "her",
    "us",    "them",  "my",    "your",  "his", "its",  "our",  "their", "this", "that",
    "these", "those", "who",   "what",  "which", "where", "when", "how", "why"};

constexpr std::string_view kFillers[] = {"just", "also", "only", "even", "still", "now", "here",
                                         "there", "very", "well", "back", "way",  "own",  "new",
                                         "old",  "good", "great", "first", "last"};

// Copies the words of the given lists into one set, one list after another. They go in unchanged,
// so a capitalised entry would never match a lower-case lookup, and a repeated word would not
// raise the size.
template <typename... Lists>
std::unordered_set<std::string> setOf(const Lists&... lists) {
  std::unordered_set<std::string> words;
  const auto add = [&words](const auto& list) {
    for (std::string_view word : list) words.emplace(word);
  };
  (add(lists), ...);
  return words;
}

}  // namespace

const std::unordered_set<std::string>& stopwords() {
  // The first call builds the set, and the language makes other threads wait until it is complete.
  // Later calls return the same object.
  static const std::unordered_set<std::string> words =
      setOf(kFunctionWords, kCommonVerbs, kPronounsAndQuestions, kFillers);
  return words;
}

const std::unordered_set<std::string>& multiWordStopwords() {
  // Verbs and fillers are left out, so "take" and "good" are in stopwords() but not here: 54 + 29
  // = 83 words.
  static const std::unordered_set<std::string> words = setOf(kFunctionWords, kPronounsAndQuestions);
  return words;
}

}  // namespace aurelo
