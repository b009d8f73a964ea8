#pragma once
// BKTree: vocabulary terms keyed by their lower-cased text, searched by edit
// distance over user-perceived characters. Immutable once built.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelo/asr/vocabulary/custom_vocabulary.h"

namespace aurelo {

class BKTree {
 public:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::map<int, std::shared_ptr<const Node>> children;  // by edit distance to this key
  };

  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    int distance = 0;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term whose key lies within `maxDistance` of the lower-cased query,
  // in the order the search meets them (not sorted).
  std::vector<SearchResult> search(const std::string& query, int maxDistance) const;

  bool isEmpty() const { return root_ == nullptr; }
  int count() const { return termCount_; }

 private:
  std::shared_ptr<const Node> root_;
  int termCount_ = 0;
};

}  // namespace aurelo
