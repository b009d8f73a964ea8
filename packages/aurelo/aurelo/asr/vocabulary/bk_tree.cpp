/*
 * Builds a tree in which each child hangs under its edit distance to the parent's key, then uses
 * those distances to skip subtrees during a search. The constructor pairs each term with its
 * lower-cased text, and search lower-cases the query to match.
 */
#include "aurelo/asr/vocabulary/bk_tree.h"

#include <algorithm>
#include <utility>

#include "aurelo/shared/string_utils.h"
#include "foundation/text_units.h"

namespace aurelo {

namespace {

using Pair = std::pair<CustomVocabularyTerm, std::string>;

std::shared_ptr<const BKTree::Node> build(const std::vector<Pair>& pairs) {
  if (pairs.empty()) return nullptr;
  // The first pair becomes the node, so input order decides the tree's shape. Equal keys land in
  // bucket 0 and form a chain, so duplicates are kept, each adding a level of recursion.
  auto node = std::make_shared<BKTree::Node>(BKTree::Node{pairs.front().first, pairs.front().second, {}});
  std::map<int, std::vector<Pair>> buckets;
  for (size_t i = 1; i < pairs.size(); ++i) {
    buckets[StringUtils::levenshteinDistance(pairs[i].second, node->normalizedText)].push_back(pairs[i]);
  }
  for (const auto& [distance, bucket] : buckets) node->children[distance] = build(bucket);
  return node;
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
  std::vector<Pair> pairs;
  pairs.reserve(terms.size());
  for (const CustomVocabularyTerm& term : terms) pairs.emplace_back(term, term.textLowercased);
  root_ = build(pairs);
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (root_ == nullptr) return results;
  const std::string lowered = foundation::lowercased(query);
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    const int d = StringUtils::levenshteinDistance(lowered, node->normalizedText);
    if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
    for (const auto& [k, child] : node->children) {
      // By the triangle inequality, a key at distance k from this node is at least |d - k| from
      // the query. With d = 3 and maxDistance = 1, only children 2 to 4 can hold matches.
      if (k >= std::max(0, d - maxDistance) && k <= d + maxDistance) stack.push_back(child.get());
    }
  }
  return results;
}

}  // namespace aurelo
