/*
 * Reduces the optional counts to one range: an exact count replaces both bounds, each bound is
 * held between 1 and the number of embeddings, and crossed bounds collapse onto the upper one.
 */
#include "aurelo/diarizer/offline/speaker_count_constraints.h"

#include <algorithm>
#include <string>

#include "aurelo/shared/app_logger.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("SpeakerCountConstraints");
  return instance;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
  const int64_t n = numEmbeddings;
  const int64_t requestedLower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
  const int64_t requestedUpper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(n);
  // The outer max comes last, so zero embeddings still give the range 1 to 1.
  int64_t lower = std::max<int64_t>(1, std::min(requestedLower, n));
  const int64_t upper = std::max<int64_t>(1, std::min(requestedUpper, n));
  // With 10 embeddings, a minimum of 5 and a maximum of 3 give 3 and 3. With 2 embeddings both are
  // already 2, so nothing is logged.
  if (std::min(requestedLower, n) > upper) {
    logger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                     "); clamping minSpeakers to " + std::to_string(upper));
    lower = upper;
  }
  SpeakerCountConstraints c;
  c.minSpeakers = lower;
  c.maxSpeakers = upper;
  // A given exact count makes the bounds equal, so the fallback is empty whenever it is taken.
  c.numSpeakers = lower == upper ? std::optional<int64_t>(lower) : numSpeakers;
  logger().debug("Resolved constraints: numSpeakers=" + (c.numSpeakers ? std::to_string(*c.numSpeakers) : "nil") +
                 ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return c;
}

}  // namespace aurelo
