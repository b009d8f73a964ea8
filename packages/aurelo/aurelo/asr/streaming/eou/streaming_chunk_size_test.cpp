/*
 * Pins the geometry table of the three chunk sizes to literal values, then checks that the columns
 * agree with one another, so a mistyped number is caught even if it was copied here.
 */
#include "aurelo/asr/streaming/eou/streaming_chunk_size.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(StreamingChunkSize, GeometryOfEachSize) {
  struct Row {
    StreamingChunkSize size;
    int64_t chunk, shift, mel, durationMs, valid, preCache, frameMs;
    std::string folder, repoFolder;
  };
  // By the two relations at the end of the loop, the first row gives 2 × 40 × 16 = 1280 for the
  // shift and 2672 / 160 + 1 = 17 for the mel width, the division dropping the remainder.
  const std::vector<Row> table{
      {StreamingChunkSize::ms160, 2560, 1280, 17, 160, 2, 16, 40, "160ms", "parakeet-eou-streaming/160ms"},
      {StreamingChunkSize::ms320, 10080, 5120, 64, 630, 4, 9, 80, "320ms", "parakeet-eou-streaming/320ms"},
      {StreamingChunkSize::ms1280, 20480, 20480, 129, 1280, 16, 16, 80, "1280ms",
       "parakeet-eou-streaming/1280ms"},
  };
  // Must hold before the loop, which indexes allCases() by table row.
  ASSERT_EQ(StreamingChunkSize::allCases().size(), table.size());
  for (size_t k = 0; k < table.size(); ++k) {
    const Row& r = table[k];
    SCOPED_TRACE(r.folder);
    EXPECT_EQ(StreamingChunkSize::allCases()[k], r.size);
    EXPECT_EQ(r.size.chunkSamples(), r.chunk);
    EXPECT_EQ(r.size.shiftSamples(), r.shift);
    EXPECT_EQ(r.size.melFrames(), r.mel);
    EXPECT_EQ(r.size.durationMs(), r.durationMs);
    EXPECT_EQ(r.size.validOutputLen(), r.valid);
    EXPECT_EQ(r.size.preCacheSize(), r.preCache);
    EXPECT_EQ(r.size.encoderFrameMs(), r.frameMs);
    EXPECT_EQ(r.size.modelSubdirectory(), r.folder);
    EXPECT_EQ(r.size.repo().folderName(), r.repoFolder);
    // The decoded frames of one chunk cover exactly the shift.
    EXPECT_EQ(r.valid * r.frameMs * 16, r.shift);
    // Centred framing of a whole chunk gives the encoder's mel width.
    EXPECT_EQ((r.chunk + 512 - 400) / 160 + 1, r.mel);
  }
}

}  // namespace
}  // namespace aurelo
