#pragma once
// SpeakerCountConstraints: the caller's optional exact, minimum and maximum
// speaker counts made consistent for the number of embeddings at hand.
// Contradictory bounds are clamped with a warning; counts beyond the
// number of embeddings are clamped silently. A plain value.

#include <cstdint>
#include <optional>

namespace aurelo {

struct SpeakerCountConstraints {
  std::optional<int64_t> numSpeakers;  // present exactly when the bounds are equal
  int64_t minSpeakers = 1;
  int64_t maxSpeakers = 1;

  static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                         std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);

  friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace aurelo
