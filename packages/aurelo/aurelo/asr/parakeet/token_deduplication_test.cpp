/*
 * Checks the removal first through the free function with a table of seams, then through
 * AsrManager to show that its configuration sets the search bound.
 */
#include "aurelo/asr/parakeet/token_deduplication.h"

#include <gtest/gtest.h>

#include "aurelo/asr/parakeet/asr_manager.h"

namespace aurelo {
namespace {

TEST(TokenDeduplication, RemovesWhatTheWindowRepeats) {
  const AppLogger logger("ASR");
  // Must be one of ASRConstants::punctuationTokens, or the two punctuation rows lose their
  // expected counts.
  constexpr int kComma = 7883;
  struct Row {
    const char* name;
    std::vector<int> previous, current;
    DeduplicatedTokens expected;
  } rows[] = {
      {"exact overlap", {1, 2, 3, 4}, {3, 4, 5}, {{5}, 2}},
      {"one id is no overlap", {1, 2}, {2, 3}, {{2, 3}, 0}},
      {"repeated punctuation", {1, 2, kComma}, {kComma, 9, 8}, {{9, 8}, 1}},
      {"punctuation, then overlap", {1, 2, kComma}, {kComma, 1, 2, 7}, {{7}, 3}},
      {"run a little into the window", {5, 6, 7, 8}, {9, 6, 7, 10}, {{10}, 3}},
      {"run past the boundary", {5, 6, 7, 8}, {9, 9, 9, 6, 7}, {{9, 9, 9, 6, 7}, 0}},
      {"nothing shared", {1, 2, 3}, {4, 5}, {{4, 5}, 0}},
      {"empty previous", {}, {4, 5}, {{4, 5}, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The overlap limit is 12 and the boundary 3: a run starting at position 1 is found, one
    // starting at position 3 is not.
    EXPECT_EQ(removeDuplicateTokenSequence(row.previous, row.current, 12, 3, logger), row.expected);
  }
}

TEST(TokenDeduplication, RecogniserBoundsTheSearchByItsConfiguration) {
  ASRConfig config = ASRConfig::defaults();
  // A bound of 1 leaves only position 0 to search, so the run at position 1 stays in place and
  // nothing is removed.
  config.tdtConfig.boundarySearchFrames = 1;
  const AsrManager narrow(config);
  EXPECT_EQ(narrow.removeDuplicateTokenSequence({5, 6, 7, 8}, {9, 6, 7, 10}, 12),
            (DeduplicatedTokens{{9, 6, 7, 10}, 0}));
  const AsrManager wide;  // 20 frames by default
  EXPECT_EQ(wide.removeDuplicateTokenSequence({5, 6, 7, 8}, {9, 6, 7, 10}, 12),
            (DeduplicatedTokens{{10}, 3}));
}

}  // namespace
}  // namespace aurelo
