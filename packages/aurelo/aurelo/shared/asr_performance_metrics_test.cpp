/*
 * Checks the text and JSON forms of the metrics against one set of sample numbers, whose digits
 * show how each form rounds. The same values then go through toJSON, writing, parsing and
 * fromJSON, and must compare equal at the end.
 */
#include "aurelo/shared/asr_performance_metrics.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

// Only the GPU figure varies between tests; the other values are fixed so that the expected texts
// can be written out in full.
ASRPerformanceMetrics sample(std::optional<float> gpu) {
  return {.preprocessorTime = 0.0125,
          .encoderTime = 1.5,
          .decoderTime = 0.3337,
          .totalProcessingTime = 2.0,
          .rtfx = 57.25f,
          .peakMemoryMB = 812.44f,
          .gpuUtilization = gpu};
}

// 57.25 is exact in binary and lies halfway between two results; the expected 57.2 shows that the
// tie goes to the even digit. 42.26 rounds up to 42.3.
TEST(ASRPerformanceMetrics, Summary) {
  const struct {
    std::optional<float> gpu;
    std::string lastLine;
  } rows[] = {{std::nullopt, "- GPU Utilization: N/A"}, {42.26f, "- GPU Utilization: 42.3%"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lastLine);
    EXPECT_EQ(sample(row.gpu).summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.013s\n"
              "- Encoder: 1.500s\n"
              "- Decoder: 0.334s\n"
              "- Total: 2.000s\n"
              "- RTFx: 57.2x real-time\n"
              "- Peak Memory: 812.4 MB\n" +
                  row.lastLine);
  }
}

TEST(ASRPerformanceMetrics, JSONLeavesOutAbsentGPUUtilization) {
  // Keys come out in alphabetical order, not in field order. The float 812.44 must appear with
  // just these digits, without the tail that widening to double would add.
  EXPECT_EQ(foundation::writeJSON(sample(std::nullopt).toJSON()),
            "{\"decoderTime\":0.3337,\"encoderTime\":1.5,\"peakMemoryMB\":812.44,\"preprocessorTime\":0.0125,"
            "\"rtfx\":57.25,\"totalProcessingTime\":2}");
  EXPECT_NE(foundation::writeJSON(sample(0.1f).toJSON()).find("\"gpuUtilization\":0.1"), std::string::npos);
}

// Equality is exact, so floats must survive the trip through decimal text. The total of 2.0 is
// written as 2 and has to be read back as the same number.
TEST(ASRPerformanceMetrics, JSONRoundTrip) {
  for (const auto& gpu : {std::optional<float>{}, std::optional<float>{42.26f}}) {
    const ASRPerformanceMetrics metrics = sample(gpu);
    EXPECT_EQ(ASRPerformanceMetrics::fromJSON(foundation::parseJSON(foundation::writeJSON(metrics.toJSON()))),
              metrics);
  }
  const auto withNull = ASRPerformanceMetrics::fromJSON(foundation::parseJSON(
      R"({"preprocessorTime":0,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3,"rtfx":4,"peakMemoryMB":5,"gpuUtilization":null})"));
  EXPECT_EQ(withNull.encoderTime, 1.0);
  EXPECT_FALSE(withNull.gpuUtilization.has_value());
}

TEST(ASRPerformanceMetrics, DecodingFailsWithoutARequiredNumber) {
  const std::string full =
      R"({"preprocessorTime":0,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3,"rtfx":4,"peakMemoryMB":5})";
  for (const char* key : {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx",
                          "peakMemoryMB"}) {
    SCOPED_TRACE(key);
    // Starts from a full object for each key, so that exactly one number is bad at a time.
    foundation::JSONObject object = *foundation::parseJSON(full).asObject();
    object.erase(key);
    EXPECT_THROW(ASRPerformanceMetrics::fromJSON(object), foundation::JSONError);
    // The key is back but holds text, which must fail just as a missing key does.
    object[key] = "1";
    EXPECT_THROW(ASRPerformanceMetrics::fromJSON(object), foundation::JSONError);
  }
  EXPECT_THROW(ASRPerformanceMetrics::fromJSON(foundation::JSONValue(foundation::JSONArray{})), foundation::JSONError);
}

}  // namespace
}  // namespace aurelo
