/*
 * Checks how a decoder hypothesis turns into chunk token entries. Small hand-made hypotheses go
 * through chunkTokenEntries, and the result is compared as a whole list or, for misaligned arrays,
 * by the text of the error thrown.
 */
#include "aurelo/asr/parakeet/chunk_recogniser.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"

namespace aurelo {
namespace {

TdtHypothesis hypothesis(std::vector<int> ids, std::vector<int> timestamps,
                         std::vector<float> confidences, std::vector<int> durations) {
  TdtHypothesis h;
  h.ySequence = std::move(ids);
  h.timestamps = std::move(timestamps);
  h.tokenConfidences = std::move(confidences);
  h.tokenDurations = std::move(durations);
  return h;
}

// The rows cover full pairing, the fallback to zero durations when one duration stands against two
// ids, and the two inputs that give an empty list.
TEST(ChunkTokenEntries, PairsTheHypothesisByPosition) {
  struct Row {
    const char* name;
    TdtHypothesis hypothesis;
    int encoderLength;
    TokenList expected;
  } rows[] = {
      {"paired",
       hypothesis({4, 5}, {10, 12}, {0.5f, 0.75f}, {2, 1}),
       20,
       {{4, 10, 0.5f, 2}, {5, 12, 0.75f, 1}}},
      {"durations missing",
       hypothesis({4, 5}, {10, 12}, {0.5f, 0.75f}, {2}),
       20,
       {{4, 10, 0.5f, 0}, {5, 12, 0.75f, 0}}},
      {"no tokens", hypothesis({}, {}, {}, {}), 20, {}},
      {"no encoder frames", hypothesis({4}, {10}, {0.5f}, {1}), 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chunkTokenEntries(row.hypothesis, row.encoderLength), row.expected);
  }
}

// The first case is one timestamp short and the second one confidence short, so each half of the
// alignment check is exercised separately.
TEST(ChunkTokenEntries, MisalignedArraysFailTheChunk) {
  for (const auto& h : {hypothesis({4, 5}, {10}, {0.5f, 0.75f}, {1, 1}),
                        hypothesis({4, 5}, {10, 12}, {0.5f}, {1, 1})}) {
    try {
      chunkTokenEntries(h, 20);
      // Reached when nothing was thrown; without it a missing error would let the test pass.
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(),
                "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
  }
}

}  // namespace
}  // namespace aurelo
