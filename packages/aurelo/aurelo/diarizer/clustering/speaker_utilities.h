#pragma once
// SpeakerUtilities: the stateless rules of a speaker database. The distance
// between embeddings, the quality check of an embedding, whether a segment
// joins (and updates) a known speaker, validated creation of a speaker, the
// moving average of embeddings, the bounded history and its merging.
//
// Every function may run on any thread at once; the only shared state is
// the logger (category "SpeakerUtilities"), made once on first use. Failures
// are results (infinity, false, none, a failure reason), never exceptions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/diarizer/clustering/speaker.h"

namespace aurelo {

struct AssignmentConfig {
  float maxDistanceForAssignment;  // a segment closer than this may join a speaker
  float maxDistanceForUpdate;      // at most this far it may update the profile
  float minSpeakerDuration;        // seconds to create a speaker or update a profile
  float minSegmentDuration;        // shortest segment the normal rule assigns

  static const AssignmentConfig macOS;
  static const AssignmentConfig iOS;
  // The preset of the platform the engine runs on: the desktop values.
  static const AssignmentConfig current;
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;
  float duration;
  std::vector<float> embedding;
  SpeakerTime createdAt;
  SpeakerTime updatedAt;

  // An absent name becomes "Speaker " and the id.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        SpeakerTime createdAt, SpeakerTime updatedAt);
};

// Either `success` with the parameters or `failure` with a reason.
class SpeakerCreationResult {
 public:
  static SpeakerCreationResult success(SpeakerCreationParams params) { return SpeakerCreationResult(std::move(params)); }
  static SpeakerCreationResult failure(std::string reason) { return SpeakerCreationResult(std::move(reason)); }

  bool isSuccess() const { return params_.has_value(); }
  // REQUIRES: isSuccess().
  const SpeakerCreationParams& params() const { return *params_; }
  // Empty on success.
  const std::string& reason() const { return reason_; }

 private:
  explicit SpeakerCreationResult(SpeakerCreationParams params) : params_(std::move(params)) {}
  explicit SpeakerCreationResult(std::string reason) : reason_(std::move(reason)) {}

  std::optional<SpeakerCreationParams> params_;
  std::string reason_;
};

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;
};

class SpeakerUtilities {
 public:
  SpeakerUtilities() = delete;

  struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
  };
  struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
  };
  struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
  };
  struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
  };

  // 1 - cosine similarity, in [0, 2]; infinity (with a log line) for empty
  // or unequal lengths and for a zero vector.
  static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
  // Non-empty, magnitude above `minMagnitude`, and finite.
  static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
  static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
  // The first candidate strictly closest; none and infinity for no candidates.
  static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);
  static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config);
  static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
  // normalize(alpha * normalize(current) + (1 - alpha) * normalize(new)).
  static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                           const std::vector<float>& newEmbedding, float alpha);
  // REQUIRES: maxCapacity >= 1 for the list to stay bounded.
  static std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                             const std::string& segmentId,
                                                             const std::vector<float>& embedding,
                                                             SpeakerTime timestamp, int maxCapacity);
  static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const std::string& segmentId);
  static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
      const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
      float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
      const std::string& segmentId, float alpha, float minSegmentDuration);
  static MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                      const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                      int maxCapacity);
  // Normalized mean of the embeddings that have the first one's length.
  static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace aurelo
