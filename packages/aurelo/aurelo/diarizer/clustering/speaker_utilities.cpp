/*
 * Compares, validates and combines speaker embeddings and decides whether a segment belongs to a
 * known speaker. The functions keep no state between calls apart from a shared logger: they take
 * lists and vectors by const reference and return new ones, so the caller has to store the result.
 * Embeddings pass a common quality check before they create a speaker, enter a history or change a
 * main embedding. Refused input is reported through an empty optional, a failure result or an
 * infinite distance rather than an exception.
 */
#include "aurelo/diarizer/clustering/speaker_utilities.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "aurelo/diarizer/vdsp_operations.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

// Stands for "cannot be compared". It is not below any finite limit, so such a pair is never taken
// as a match.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// What every caller of the engine accepts as a usable embedding.
constexpr float kMinMagnitude = 0.1f;
// Applies to updateSpeakerWithSegment; addRawEmbedding and mergeSpeakers take their capacity from
// the caller.
constexpr int kHistoryCapacity = 50;

// Built on first use, so it does not depend on the order in which static objects of different
// source files are initialized.
const AppLogger& logger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

bool isValid(const std::vector<float>& embedding) {
  return SpeakerUtilities::validateEmbedding(embedding, kMinMagnitude);
}

}  // namespace

// The iOS set differs from the other two in its first value, 0.55 against 0.65. The current set is
// written out rather than copied, so a change to macOS does not carry over to it.
const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
const AssignmentConfig AssignmentConfig::current{0.65f, 0.45f, 4.0f, 1.0f};

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerTime createdAt,
                                             SpeakerTime updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
  // Reads this->id because the parameter of the same name has already been moved from. Id "7"
  // without a name becomes "Speaker 7"; a name that is present but empty is kept.
  this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// Returns 0 for the same direction, 1 for perpendicular and 2 for opposite vectors, or infinity if
// the pair cannot be compared. For {3, 4} and {1, 0} the similarity is 3 / (5 * 1) = 0.6, so the
// distance is 0.4.
float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  const float dot = VDSPOperations::dotProduct(a, b);
  const float sumA = VDSPOperations::sumOfSquares(a);
  const float sumB = VDSPOperations::sumOfSquares(b);
  // The negated test also catches a NaN sum, which a plain "sum <= 0" would let through.
  if (!(sumA > 0) || !(sumB > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // For vectors already at unit length the dot product is the similarity, which saves two roots
  // and a division. The tolerance applies to the squared length.
  const bool unitVectors = std::fabs(sumA - 1.0f) < 0.001f && std::fabs(sumB - 1.0f) < 0.001f;
  const float similarity = unitVectors ? dot : dot / (std::sqrt(sumA) * std::sqrt(sumB));
  // Rounding can push the similarity slightly past 1, which would give a negative distance without
  // the clamp.
  return 1.0f - std::clamp(similarity, -1.0f, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(VDSPOperations::sumOfSquares(embedding));
  // The limit itself is refused. A NaN element makes the magnitude NaN and is also turned away
  // here, under the low-magnitude message; an infinite element passes this test and is caught by
  // the next one.
  if (!(minMagnitude < magnitude)) {
    logger().warning("Low magnitude embedding: " + foundation::formatFloat(magnitude));
    return false;
  }
  if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
    logger().error("Embedding contains NaN or Inf");
    return false;
  }
  return true;
}

// Decides two things separately: whether the segment goes to the speaker, and whether it may also
// change that speaker's embedding. With an assignment limit of 0.65, an update limit of 0.45 and
// enough duration, a distance of 0.5 assigns without updating.
AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                         const AssignmentConfig& config) {
  // Not limited to 0..1: a distance above 1 gives a negative confidence, and an infinite distance
  // gives negative infinity.
  const float confidence = 1.0f - distance;
  // A match this close is accepted however short the segment is; duration then matters for the
  // update alone.
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    const bool update = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
    return {true, update, confidence, "Sufficient confidence and duration"};
  }
  // Written as "not closer" so that a NaN distance is too far as well.
  if (!(distance < config.maxDistanceForAssignment)) return {false, false, confidence, "Distance too far"};
  return {false, false, confidence, "Duration too short"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
  ClosestSpeaker closest{std::nullopt, kInfinity};
  for (const Speaker& candidate : candidates) {
    const float distance = cosineDistance(embedding, candidate.currentEmbedding);
    // The strict comparison keeps the earlier candidate on a tie and passes over infinite and NaN
    // distances. If nothing qualifies, or the list is empty, the speaker stays empty and the
    // distance infinite.
    if (distance < closest.distance) {
      closest.speaker = candidate;
      closest.distance = distance;
    }
  }
  return closest;
}

SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                const std::optional<std::string>& name, float duration,
                                                                const std::vector<float>& embedding,
                                                                const AssignmentConfig& config) {
  // A duration equal to the minimum is accepted.
  if (duration < config.minSpeakerDuration) {
    return SpeakerCreationResult::failure("Duration " + foundation::formatFloat(duration) + " < minimum " +
                                          foundation::formatFloat(config.minSpeakerDuration));
  }
  if (!isValid(embedding)) return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
  // Read once so that the creation and update times are identical.
  const SpeakerTime now = std::chrono::system_clock::now();
  return SpeakerCreationResult::success(
      SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config) {
  SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (!result.isSuccess()) {
    logger().error("Failed to create speaker: " + result.reason());
    return std::nullopt;
  }
  const SpeakerCreationParams& params = result.params();
  // Built with an empty embedding on purpose; the real one is assigned directly below.
  Speaker speaker(params.id, params.name, {}, params.duration, params.createdAt, params.updatedAt);
  // Already normalized; a second pass could move the last bit.
  speaker.currentEmbedding = params.embedding;
  return speaker;
}

// Alpha is the weight of the current embedding. With alpha 0.9, {1, 0} and {0, 1} mix to {0.9,
// 0.1}, which is normalized to about {0.994, 0.110}.
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding,
                                                                    float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !isValid(newEmbedding)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  // Both sides are brought to unit length first, so alpha weighs directions and a loud or long
  // vector gains no extra influence.
  const std::vector<float> a = VDSPOperations::l2Normalize(current);
  const std::vector<float> b = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> mixed(a.size());
  for (size_t i = 0; i < a.size(); ++i) mixed[i] = alpha * a[i] + (1 - alpha) * b[i];
  return VDSPOperations::l2Normalize(mixed);
}

std::optional<SpeakerUtilities::RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& list, const std::string& segmentId, const std::vector<float>& embedding,
    SpeakerTime timestamp, int maxCapacity) {
  if (!isValid(embedding)) {
    logger().warning("Invalid embedding for segment " + segmentId);
    return std::nullopt;
  }
  std::vector<RawEmbedding> updated = list;
  // Drops the front entry, whatever its timestamp, and at most one per call: a list at capacity
  // keeps its size. The signed cast keeps a negative capacity from turning into a huge unsigned
  // number in the comparison.
  if (!updated.empty() && static_cast<std::int64_t>(updated.size()) >= maxCapacity) updated.erase(updated.begin());
  updated.emplace_back(segmentId, embedding, timestamp);
  // Must be read before the list is moved into the result. Recalculation is requested from the
  // third entry on.
  const bool recalculate = updated.size() > 2;
  return RawEmbeddingAddition{std::move(updated), recalculate};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                           const std::string& segmentId) {
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
  // An unknown id returns the list unchanged with nothing removed and no recalculation. If an id
  // occurs more than once, the first match is the one removed.
  if (found == list.end()) return {list, std::nullopt, false};
  std::vector<RawEmbedding> updated = list;
  RawEmbedding removed = *found;
  // The iterator belongs to the input list, so its offset is carried over to the copy.
  updated.erase(updated.begin() + (found - list.begin()));
  // With no entry left there is nothing to average, so the caller is told not to recalculate.
  const bool recalculate = !updated.empty();
  return {std::move(updated), std::move(removed), recalculate};
}

std::optional<SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
    const std::string& segmentId, float alpha, float minSegmentDuration) {
  if (segmentDuration < minSegmentDuration) return std::nullopt;
  if (!isValid(segmentEmbedding)) return std::nullopt;
  // The same unit-length vector goes into the history and into the mix.
  const std::vector<float> normalized = VDSPOperations::l2Normalize(segmentEmbedding);
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, std::chrono::system_clock::now(),
                               kHistoryCapacity);
  if (!added) return std::nullopt;
  // The new main embedding can be empty, for instance when the sizes differ, while the extended
  // history and the longer duration are still returned. Callers must check it before use.
  return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(added->updated),
                             currentDuration + segmentDuration, added->shouldRecalculate};
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding>& speaker2Raw,
                                                                 float speaker2Duration, int maxCapacity) {
  std::vector<RawEmbedding> merged = speaker1Raw;
  merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
  // A negative capacity counts as zero; casting it directly would give a huge limit and switch
  // trimming off.
  const size_t capacity = static_cast<size_t>(std::max(maxCapacity, 0));
  if (merged.size() > capacity) {
    // Sorting happens only when something must be dropped; otherwise the entries of the first
    // speaker stay ahead of those of the second. The stable sort also keeps that order for equal
    // timestamps.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    merged.resize(capacity);
  }
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(merged.size());
  for (const RawEmbedding& entry : merged) embeddings.push_back(entry.embedding);
  // Computed before the list is moved out below, and over the entries that survived the cut. It is
  // empty when none did.
  auto average = averageEmbeddings(embeddings);
  return {std::move(merged), speaker1Duration + speaker2Duration, std::move(average)};
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  // The first embedding sets the dimension, and those of another length are skipped. The first
  // always matches itself, so count is at least 1 and the division below is never by zero.
  const size_t dimension = embeddings.front().size();
  std::vector<float> sum(dimension, 0.0f);
  size_t count = 0;
  for (const auto& embedding : embeddings) {
    if (embedding.size() != dimension) continue;
    for (size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
    ++count;
  }
  for (float& value : sum) value /= static_cast<float>(count);
  // Averaging {1, 0} and {0, 1} gives {0.5, 0.5}, which is shorter than 1 and is scaled here to
  // about {0.707, 0.707}.
  return VDSPOperations::l2Normalize(sum);
}

}  // namespace aurelo
