#pragma once
// Joining the token lists of overlapping chunks of long audio. Neighbouring
// chunks share about two seconds, so the same words end one list and start
// the next with slightly different times, pieces or letter case; these
// operations join two such lists without losing or doubling words, and then
// remove seam doublings that differ only in case. Pure; safe from any thread.

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace aurelo {

// One decoded token of a chunk: vocabulary id, global encoder frame,
// confidence and duration in frames. Its time is frame × 0.08 s, lasting
// one frame.
struct TokenEntry {
  int token = 0;
  int timestamp = 0;
  float confidence = 0;
  int duration = 0;
  friend bool operator==(const TokenEntry&, const TokenEntry&) = default;
};

using TokenList = std::vector<TokenEntry>;
using Vocabulary = std::unordered_map<int, std::string>;
using TokenIdSet = std::unordered_set<int>;
using CaseVariantMap = std::unordered_map<int, int>;

// The merging half of the long-audio chunk processor: only the overlap
// between neighbouring chunks is read here.
struct ChunkMerger {
  double overlapSeconds = 2.0;

  struct IndexedToken {
    size_t index = 0;  // position in its own list
    TokenEntry token;
    double start = 0;
    double end = 0;
  };

  // Joins `left` and `right` at their seam (the result is not re-sorted).
  TokenList mergeChunks(const TokenList& left, const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                        const CaseVariantMap* caseVariantIds) const;

  // Drops a word repeated across the seam in another letter case ("The the"),
  // keeping the lower-case form; exact repetitions stay.
  TokenList collapseSeamWordDuplicates(const TokenList& tokens, const Vocabulary& vocabulary) const;

  // Ids before which a list may be cut without splitting a word: word starts
  // and pieces of only punctuation or symbols. Absent for an empty vocabulary.
  static std::optional<TokenIdSet> spliceSafeTokenIds(const Vocabulary& vocabulary);
  // Every id whose piece has a case variant, mapped to one canonical id of
  // its group (the lower-case piece, else the smallest id). Absent when empty.
  static std::optional<CaseVariantMap> caseVariantCanonicalIds(const Vocabulary& vocabulary);
  static bool isSpliceSafePiece(const std::string& piece);
};

}  // namespace aurelo
