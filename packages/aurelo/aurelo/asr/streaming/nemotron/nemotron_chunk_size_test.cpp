/*
 * Checks the three chunk sizes row by row against a table of milliseconds and folder names, looks
 * each number up in reverse, and expects other numbers to be rejected.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_chunk_size.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(NemotronChunkSize, RawValuesRepositoriesAndFolders) {
  struct Row {
    NemotronChunkSize size;
    int64_t raw;
    std::string subdirectory, folderName;
  };
  const std::vector<Row> table{
      {NemotronChunkSize::ms2240, 2240, "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
      {NemotronChunkSize::ms1120, 1120, "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
      {NemotronChunkSize::ms560, 560, "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
  };
  // Rows are compared by index, so the table must follow the order of allCases(); equal lengths
  // keep the loop inside both.
  ASSERT_EQ(NemotronChunkSize::allCases().size(), table.size());
  for (size_t k = 0; k < table.size(); ++k) {
    const Row& r = table[k];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(NemotronChunkSize::allCases()[k], r.size);
    EXPECT_EQ(r.size.rawValue(), r.raw);
    EXPECT_EQ(NemotronChunkSize::fromRawValue(r.raw), r.size);
    EXPECT_EQ(r.size.subdirectory(), r.subdirectory);
    EXPECT_EQ(r.size.repo().folderName(), r.folderName);
    EXPECT_EQ(r.size.repo().subPath(), r.subdirectory);
  }
  // 2239 shows that a near miss is not rounded, and -560 that the sign counts.
  for (int64_t raw : {0, 1000, 2239, -560}) EXPECT_FALSE(NemotronChunkSize::fromRawValue(raw)) << raw;
}

}  // namespace
}  // namespace aurelo
