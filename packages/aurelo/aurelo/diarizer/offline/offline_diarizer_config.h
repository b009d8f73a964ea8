#pragma once
// OfflineDiarizerConfig: every setting of the offline (whole-recording)
// speaker diarizer, grouped by pipeline stage. Each group's defaults are its
// "community" preset (the disabled/none preset for re-embedding and export),
// so a default-constructed config is the default configuration.
//
//   auto config = OfflineDiarizerConfig::defaultConfig().withSpeakers(std::nullopt, 10);
//   config.postProcessing.exclusiveSegments = false;
//   config.validate();   // throws OfflineDiarizationError naming the field
//
// A plain value: copy it freely; not synchronised.

#include <cstdint>
#include <optional>
#include <string>

namespace aurelo {

struct OfflineDiarizerConfig {
  // Whether an embedding may be reused when a local speaker's frame mask is
  // at least `threshold` similar (cosine) to the one it was computed from.
  struct EmbeddingSkipStrategy {
    enum class Kind { none, maskSimilarity };
    Kind kind = Kind::none;
    float threshold = 0;  // maskSimilarity only

    static EmbeddingSkipStrategy none() { return {}; }
    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    friend bool operator==(const EmbeddingSkipStrategy&, const EmbeddingSkipStrategy&) = default;
  };

  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int64_t sampleRate = 16000;  // Hz
    double minDurationOn = 0.0;   // seconds; shortest segment kept
    double minDurationOff = 0.0;  // seconds; gap merged
    double stepRatio = 0.2;       // hop as a fraction of the window
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;  // checked only
    static Segmentation community() { return {}; }
    friend bool operator==(const Segmentation&, const Segmentation&) = default;
  };

  struct Embedding {
    int64_t batchSize = 32;  // 1 to 32: the PLDA model's largest batch
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy;
    static Embedding community() { return {}; }
    friend bool operator==(const Embedding&, const Embedding&) = default;
  };

  struct Clustering {
    double threshold = 0.6;  // cosine similarity of the agglomerative cut
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int64_t> minSpeakers;
    std::optional<int64_t> maxSpeakers;
    std::optional<int64_t> numSpeakers;
    static Clustering community() { return {}; }
    friend bool operator==(const Clustering&, const Clustering&) = default;
  };

  struct VBx {
    int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;
    static VBx community() { return {}; }
    friend bool operator==(const VBx&, const VBx&) = default;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;  // same-speaker turns this close merge
    bool exclusiveSegments = true;       // trims overlaps away
    static PostProcessing community() { return {}; }
    friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
  };

  struct ZeroVoteReembed {
    bool enabled = false;
    double minDurationSeconds = 0.4;
    static ZeroVoteReembed disabled() { return {}; }
    friend bool operator==(const ZeroVoteReembed&, const ZeroVoteReembed&) = default;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;  // the embeddings JSON file; none: no export
    static Export none() { return {}; }
    friend bool operator==(const Export&, const Export&) = default;
  };

  // The settings the flat initialiser takes, each going to its nested field.
  struct FlatSettings {
    double clusteringThreshold;
    double Fa;
    double Fb;
    double windowDuration;
    int64_t sampleRate;
    double segmentationStepRatio;
    int64_t embeddingBatchSize;
    bool embeddingExcludeOverlap;
    EmbeddingSkipStrategy embeddingSkipStrategy;
    double minSegmentDuration;
    double minGapDuration;
    bool exclusiveSegments;
    float speechOnsetThreshold;
    float speechOffsetThreshold;
    double segmentationMinDurationOn;
    double segmentationMinDurationOff;
    int64_t maxVBxIterations;
    double convergenceTolerance;
    std::optional<std::string> embeddingExportPath;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  ZeroVoteReembed zeroVoteReembed;
  Export exportSettings;  // `export` is a keyword
  bool exposeChunkEmbeddings = false;

  static OfflineDiarizerConfig defaultConfig() { return {}; }
  // No speaker counts, re-embedding disabled, no chunk embeddings.
  static OfflineDiarizerConfig flat(const FlatSettings& settings);

  // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize)
  // at the first failing check, in a fixed order, naming the field.
  void validate() const;

  // A copy with the given bounds and no exact count.
  OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
  // A copy with the exact count and no bounds.
  OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

  // Window length in samples: windowDurationSeconds × sampleRate truncated
  // toward zero (160000 by default). validate() makes sure it is formed.
  int64_t samplesPerWindow() const;
  // Hop in samples: stepRatio × samplesPerWindow truncated, at least 1.
  int64_t samplesPerStep() const;

  // Views of single nested fields, for callers that set one value.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  int64_t& sampleRate() { return segmentation.sampleRate; }
  int64_t sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  int64_t& embeddingBatchSize() { return embedding.batchSize; }
  int64_t embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
  const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  int64_t& maxVBxIterations() { return vbx.maxIterations; }
  int64_t maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }

  friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;
};

}  // namespace aurelo
