/*
 * Tests the export through real files in a temporary home folder, reading each one back with a
 * separate JSON parser. The cases cover the fields and the replacement of an older file, values
 * that are not finite, and a folder that does not exist.
 */
#include "aurelo/diarizer/offline/embeddings_export.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

TimedEmbedding embedding(int64_t chunk, float first) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = 2;
  e.startFrame = 10;
  e.endFrame = 99;
  e.startTime = 4.2;
  e.endTime = 6.0;
  // frameWeights is filled in although the export leaves it out; the key count in the first test
  // would catch it appearing.
  e.frameWeights = {1, 1};
  e.embedding256 = {first, 0.5f};
  e.rho128 = {0.25, -1};
  return e;
}

class EmbeddingsExportTest : public support::TempHomeTest {};

TEST_F(EmbeddingsExportTest, WritesOneObjectPerEmbeddingAndReplacesTheFile) {
  const std::string path = (tempHome.home() / "embeddings.json").string();
  const AppLogger logger("OfflineDiarizer");
  // Any leftover tail would follow the closing bracket and make the parse below fail.
  foundation::writeFileAtomically(path, "old content that is longer than the new one, which must not leave a tail");
  // Two embeddings with one assignment, so the second must fall back to -1.
  exportEmbeddings({embedding(0, 0.1f), embedding(1, 2.0f)}, {1}, path, logger);
  const auto document = nlohmann::json::parse(foundation::readFile(path));
  ASSERT_EQ(document.size(), 2u);
  const auto& first = document[0];
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first["chunkIndex"], 0);
  EXPECT_EQ(first["speakerIndex"], 2);
  EXPECT_EQ(first["startFrame"], 10);
  EXPECT_EQ(first["endFrame"], 99);
  EXPECT_EQ(first["startTime"], 4.2);
  EXPECT_EQ(first["endTime"], 6.0);
  EXPECT_EQ(first["embedding256"][0].get<float>(), 0.1f);
  EXPECT_EQ(first["rho128"], (std::vector<double>{0.25, -1}));
  EXPECT_EQ(first["cluster"], 1);
  EXPECT_EQ(document[1]["cluster"], -1);  // no assignment for it
  // The raw text is checked because a longer spelling of 0.1f would parse back to the same float
  // and go unnoticed.
  EXPECT_NE(foundation::readFile(path).find("\"embedding256\":[0.1,0.5]"), std::string::npos);
}

TEST_F(EmbeddingsExportTest, NonFiniteValuesBecomeNullWithOneWarning) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(sink);
  const std::string path = (tempHome.home() / "nan.json").string();
  TimedEmbedding broken = embedding(0, NAN);
  // One NaN among the floats and one infinity among the doubles cover both number types and add up
  // to the 2 in the warning.
  broken.rho128[1] = INFINITY;
  exportEmbeddings({broken, embedding(1, 1)}, {0, 0}, path, AppLogger("OfflineDiarizer"));
  const auto document = nlohmann::json::parse(foundation::readFile(path));
  EXPECT_TRUE(document[0]["embedding256"][0].is_null());
  EXPECT_TRUE(document[0]["rho128"][1].is_null());
  EXPECT_EQ(document[1]["embedding256"][0], 1);
  std::vector<std::string> warnings;
  // The logger's warnings reach the sink with the type `error`.
  for (const auto& e : sink->entries())
    if (e.type == oslog::LogType::error) warnings.push_back(e.message);
  EXPECT_EQ(warnings, std::vector<std::string>{"Embeddings export: 2 non-finite values written as null"});
}

TEST_F(EmbeddingsExportTest, AMissingFolderFailsWithThePath) {
  const std::string path = (tempHome.home() / "missing" / "e.json").string();
  try {
    exportEmbeddings({embedding(0, 1)}, {0}, path, AppLogger("OfflineDiarizer"));
    // Without this line the test would pass if nothing were thrown.
    FAIL() << "export succeeded";
  } catch (const foundation::PlatformError& e) {
    EXPECT_NE(e.description().find(path), std::string::npos);
  }
}

}  // namespace
}  // namespace aurelo
