#pragma once
// The diarizers' public result: speaker turns (TimedSpeakerSegment), the
// optional speaker database and per-chunk embeddings, and the stage
// timings of a run (PipelineTimings). Plain values, safe to share once built.
//
// PipelineTimings and ChunkEmbedding have a JSON form whose keys are the
// field names, written in field order; decoding needs every key (others are
// ignored) and throws foundation::JSONError for a missing key or a value of
// the wrong type. Encoding a non-finite number throws JSONError.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

class TimedSpeakerSegment {
 public:
  // Gives the segment a fresh random id: two segments of equal values differ in id.
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  const std::string& id() const { return id_; }
  // End minus start in single precision, not clamped.
  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

  std::string speakerId;         // "S1", "S2", ... in the offline pipeline
  std::vector<float> embedding;  // the speaker's embedding (may be empty)
  float startTimeSeconds;
  float endTimeSeconds;
  float qualityScore;  // 0 to 1 in the offline pipeline

 private:
  std::string id_;
};

struct PipelineTimings {
  // Takes the six stages and adds up the two totals in a fixed order.
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds;
  double audioLoadingSeconds;
  double segmentationSeconds;
  double embeddingExtractionSeconds;
  double speakerClusteringSeconds;
  double postProcessingSeconds;
  double totalInferenceSeconds;   // segmentation + embedding + clustering
  double totalProcessingSeconds;  // all six stages

  // Stage name to its share of the total in percent; empty unless the total is positive.
  std::map<std::string, double> stagePercentages() const;
  // The first stage of the largest value ("Model Compilation", ...); NaN never wins.
  std::string bottleneckStage() const;

  std::string encodeJSON() const;
  // Takes the totals as written; they are not recomputed.
  static PipelineTimings decodeJSON(std::string_view text);

 private:
  PipelineTimings() = default;
};

// One embedding of one local speaker in one segmentation window.
struct ChunkEmbedding {
  std::string speakerId;  // "S" + the 1-based cluster number
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  double startTimeSeconds = 0;
  double endTimeSeconds = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;

  std::string encodeJSON() const;
  static ChunkEmbedding decodeJSON(std::string_view text);

  friend bool operator==(const ChunkEmbedding&, const ChunkEmbedding&) = default;
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  // Speaker id to one representative embedding.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  std::optional<PipelineTimings> timings;
};

}  // namespace aurelo
