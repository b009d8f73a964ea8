/*
 * Checks the merging operations on small hand-made token lists, then on randomly generated speech
 * cut into jittered chunks, and finally checks the sequence matcher they rest on. Most merging
 * cases compare ids through the `ids` helper, so they pin down which tokens survive and in what
 * order, but not their times. Frames are chosen against the default overlap of 2 s, that is 25
 * frames, and the 1 s match tolerance that follows from it.
 */
#include "aurelo/asr/parakeet/chunk_merging.h"

#include <gtest/gtest.h>

#include <random>

#include "aurelo/asr/parakeet/sequence_matcher.h"

namespace aurelo {
namespace {

// Tokens at the given frames with ids, confidence 1, duration 1.
TokenList tokens(std::initializer_list<std::pair<int, int>> idAndFrame) {
  TokenList out;
  for (auto [id, frame] : idAndFrame) out.push_back({id, frame, 1.0f, 1});
  return out;
}

std::vector<int> ids(const TokenList& list) {
  std::vector<int> out;
  for (const auto& t : list) out.push_back(t.token);
  return out;
}

const ChunkMerger merger{};

TEST(ChunkMerging, SeparateListsAreConcatenated) {
  // The left list ends at 8.08 s and the right one starts at 8.80 s, so no overlap is searched.
  const auto left = tokens({{1, 98}, {2, 100}});
  const auto right = tokens({{3, 110}, {4, 112}});
  EXPECT_EQ(ids(merger.mergeChunks(left, right, nullptr, nullptr)), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ids(merger.mergeChunks({}, right, nullptr, nullptr)), (std::vector<int>{3, 4}));
}

TEST(ChunkMerging, MatchedOverlapKeepsEachWordOnce) {
  // Both chunks decoded "5 6 7 8" around frames 100..106 with a one-frame jitter.
  const auto left = tokens({{1, 80}, {5, 100}, {6, 102}, {7, 104}, {8, 106}});
  // Five left tokens fall in the overlap window, so a run of 2 would do; the run found has 4.
  // Token 9 follows the last match and comes from the right list.
  const auto right = tokens({{5, 101}, {6, 103}, {7, 105}, {8, 107}, {9, 130}});
  EXPECT_EQ(ids(merger.mergeChunks(left, right, nullptr, nullptr)), (std::vector<int>{1, 5, 6, 7, 8, 9}));
}

TEST(ChunkMerging, SingleEntryOverlapCutsAtTheMidpoint) {
  // The window opens at 7.92 - 2 = 5.92 s and token 1 ends at 4.08 s, which leaves one left entry,
  // too few for matching.
  const auto left = tokens({{1, 50}, {2, 100}});
  const auto right = tokens({{3, 99}, {4, 140}});
  // leftEnd 8.08, rightStart 7.92: cut at 8.0 → left keeps frames < 100, right from frame >= 100.
  EXPECT_EQ(ids(merger.mergeChunks(left, right, nullptr, nullptr)), (std::vector<int>{1, 4}));
}

TEST(ChunkMerging, GapsBetweenMatchesTakeTheLongerSide) {
  // The longest unbroken run is 1 token where 2 are required, so the subsequence search supplies
  // the anchors 5 and 6, with 2 left and 3 right tokens between them.
  const auto left = tokens({{5, 100}, {20, 101}, {21, 102}, {6, 104}});
  const auto right = tokens({{5, 100}, {30, 101}, {31, 102}, {32, 103}, {6, 104}});
  EXPECT_EQ(ids(merger.mergeChunks(left, right, nullptr, nullptr)), (std::vector<int>{5, 30, 31, 32, 6}));
  // With 2 tokens on both sides the tie goes to the left list.
  const auto equalRight = tokens({{5, 100}, {30, 101}, {31, 102}, {6, 104}});
  EXPECT_EQ(ids(merger.mergeChunks(left, equalRight, nullptr, nullptr)), (std::vector<int>{5, 20, 21, 6}));
}

TEST(ChunkMerging, CaseVariantsMatchOnlyThroughTheMapAndWithinTolerance) {
  const CaseVariantMap variants = {{1, 2}, {2, 2}};
  const auto left = tokens({{1, 100}, {7, 110}});
  const auto near = tokens({{2, 106}, {7, 110}, {9, 140}});
  // Ids 1 and 2 share the canonical id 2 and start 6 frames (0.48 s) apart, so they match. The
  // result shows the left list's own id 1, not the canonical one.
  EXPECT_EQ(ids(merger.mergeChunks(left, near, nullptr, &variants)), (std::vector<int>{1, 7, 9}));
  const auto far = tokens({{1, 113}, {8, 115}, {9, 140}});
  // Equal ids 13 frames apart never match: the cut merge runs instead.
  EXPECT_EQ(ids(merger.mergeChunks(tokens({{1, 100}, {7, 112}}), far, nullptr, &variants)).back(), 9);
}

TEST(ChunkMerging, SeamInsideAWordTakesTheRightListsWholeWord) {
  // Vocabulary: 10 "▁walk", 11 "ing", 12 "▁home"; 20 "▁we".
  const TokenIdSet safe = {10, 12, 20};
  // All three left tokens match, giving 20 10 11. The next right token, 11, continues a word, so
  // 10 11 is removed again and the right list is appended from its own 10.
  const auto left = tokens({{20, 98}, {10, 100}, {11, 101}});
  const auto right = tokens({{20, 98}, {10, 100}, {11, 101}, {11, 102}, {12, 110}});
  // Last match (11 at 101) is followed by another "ing": the word restarts from the right list's "▁walk".
  EXPECT_EQ(ids(merger.mergeChunks(left, right, &safe, nullptr)), (std::vector<int>{20, 10, 11, 11, 12}));
}

TEST(ChunkMerging, CollapsesCaseVariantWordsNearTheSeamOnly) {
  const Vocabulary vocabulary = {{1, "\xE2\x96\x81the"}, {2, "\xE2\x96\x81The"}, {3, "\xE2\x96\x81the."},
                                 {4, "\xE2\x96\x81" "cat"}};
  // The rows in turn: 20 frames apart, the capitalised form goes, whether it comes second or
  // first; 30 frames exceed the limit of 25; a full stop before the repetition marks a new
  // sentence; an exact repetition is left alone.
  struct Row {
    TokenList input;
    std::vector<int> expected;
  } rows[] = {
      {tokens({{1, 300}, {2, 320}, {4, 330}}), {1, 4}},
      {tokens({{2, 300}, {1, 320}, {4, 330}}), {1, 4}},
      {tokens({{1, 300}, {2, 330}, {4, 340}}), {1, 2, 4}},
      {tokens({{3, 300}, {2, 320}, {4, 330}}), {3, 2, 4}},
      {tokens({{1, 300}, {1, 310}}), {1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(ids(row.input)));
    EXPECT_EQ(ids(merger.collapseSeamWordDuplicates(row.input, vocabulary)), row.expected);
  }
}

TEST(ChunkMerging, VocabularyTables) {
  const Vocabulary vocabulary = {{1, "\xE2\x96\x81The"}, {2, "\xE2\x96\x81the"}, {3, "\xE2\x96\x81THE"},
                                 {4, "\xE2\x96\x81Hi"},  {5, "\xE2\x96\x81HI"},  {6, ","},
                                 {7, "?"},               {8, "ing"}};
  // Id 8, "ing", continues a word and is the one piece left out; the comma and question mark need
  // no word marker to qualify.
  const auto safe = ChunkMerger::spliceSafeTokenIds(vocabulary);
  ASSERT_TRUE(safe);
  EXPECT_EQ(*safe, (TokenIdSet{1, 2, 3, 4, 5, 6, 7}));
  // The first group has a lower-case piece, id 2, which becomes canonical. The second has none, so
  // the smallest id, 4, stands in. Pieces without a variant do not appear.
  const auto variants = ChunkMerger::caseVariantCanonicalIds(vocabulary);
  ASSERT_TRUE(variants);
  EXPECT_EQ(*variants, (CaseVariantMap{{1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 4}}));
  // A vocabulary without any splice-safe piece gives a set that is present but empty, which
  // differs from the absent result for an empty vocabulary.
  const auto onlyPieces = ChunkMerger::spliceSafeTokenIds({{1, "ing"}, {2, "ed"}});
  ASSERT_TRUE(onlyPieces);
  EXPECT_TRUE(onlyPieces->empty());
  EXPECT_FALSE(ChunkMerger::spliceSafeTokenIds({}));
  // A lone piece forms no group, and an empty map is reported as absent.
  EXPECT_FALSE(ChunkMerger::caseVariantCanonicalIds({{1, "a"}}));
}

// Words of one to three pieces ("▁a" then sub-word pieces), a piece every
// two to four frames, cut into chunks of 186 frames every 161 as the
// recogniser cuts long audio; each chunk hears the pieces of its own span
// with every frame off by up to one. Merging the chunks gives the pieces back.
TEST(ChunkMerging, OverlappingChunksWithJitterMergeBackIntoTheSpokenPieces) {
  Vocabulary vocabulary;
  // Ids 1 to 200 start a word and 201 to 400 continue one. The number in the text makes each piece
  // distinct, so no two are case variants.
  for (int id = 1; id <= 400; ++id) vocabulary[id] = (id <= 200 ? "\xE2\x96\x81" : "") + std::string("p") + std::to_string(id);
  const auto safe = ChunkMerger::spliceSafeTokenIds(vocabulary);
  const auto variants = ChunkMerger::caseVariantCanonicalIds(vocabulary);
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    // The output of mt19937 is fixed by the C++ standard and is reduced here with %, not with a
    // library distribution, so a failing seed can be replayed on another platform.
    std::mt19937 random(seed);
    TokenList spoken;
    for (int frame = 1; frame < 900;) {
      const int pieces = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < pieces && frame < 900; ++k, frame += 2 + static_cast<int>(random() % 3))
        spoken.push_back({k == 0 ? 1 + static_cast<int>(random() % 200) : 201 + static_cast<int>(random() % 200), frame,
                          0.9f, 1});
    }
    TokenList merged;
    // Neighbouring chunks share 186 - 161 = 25 frames, the 2 s the merger expects.
    for (int start = 0; start < 900; start += 161) {
      TokenList chunk;
      for (const auto& t : spoken)
        if (t.timestamp >= start && t.timestamp < start + 186)
          chunk.push_back({t.token, std::max(0, t.timestamp + static_cast<int>(random() % 3) - 1), t.confidence, 1});
      // The merged list is always the left argument and grows chunk by chunk, so an error at one
      // seam carries into the later ones.
      merged = merged.empty() ? chunk : merger.mergeChunks(merged, chunk, &*safe, nullptr);
    }
    // Pieces 2 frames apart can land on the same frame when the first moves by +1 and the second
    // by -1; a stable sort keeps their spoken order, where std::sort might swap them.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TokenEntry& a, const TokenEntry& b) { return a.timestamp < b.timestamp; });
    EXPECT_EQ(ids(merger.collapseSeamWordDuplicates(merged, vocabulary)), ids(spoken));
  }
}

TEST(SequenceMatcher, SuffixPrefixAndBoundedMatches) {
  auto eq = [](int a, int b) { return a == b; };
  // The expected triple is left start, right start and length: the suffix 3 4 begins at left index
  // 2 and equals the right list's prefix.
  EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2, 3, 4}, std::vector<int>{3, 4, 5}, 12, eq),
            (SequenceMatch{2, 0, 2}));
  // A single shared element, 2, is not accepted as a match.
  EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2}, std::vector<int>{2, 3}, 12, eq));
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{9, 1, 2, 3, 8}, std::vector<int>{7, 1, 2, 3},
                                                       15, 4, eq),
            (SequenceMatch{1, 1, 3}));
  EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{1, 2, 3}, std::vector<int>{7, 7, 1, 2},
                                                          15, 2, eq));
  // The left list's 2 is skipped, and the neighbours 3 and 4 still come as separate entries of
  // length 1. mergeChunks relies on this, as it turns each entry into one pair.
  const auto lcs = SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2, 3, 4},
                                                                 std::vector<int>{1, 3, 4, 5}, eq);
  EXPECT_EQ(lcs, (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}, {3, 2, 1}}));
}

}  // namespace
}  // namespace aurelo
