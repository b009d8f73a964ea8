#pragma once
// RuntimeModelSelection: which speech and cleanup model, runtime, family and
// artifact the user chose. A plain value; its JSON form has exactly the nine
// keys below, each optional (absent or null reads as no value, a field
// without a value is left out when writing, other keys are ignored).

#include <optional>
#include <string>

#include "foundation/json.h"

namespace stenor {

struct RuntimeModelSelection {
  std::optional<std::string> asrModelId{};
  std::optional<std::string> asrRuntimeId{};
  std::optional<std::string> asrFamily{};
  std::optional<std::string> asrArtifactPath{};
  std::optional<std::string> cleanupModelId{};
  std::optional<std::string> cleanupRuntimeId{};
  std::optional<std::string> cleanupFamily{};
  std::optional<std::string> cleanupArtifactPath{};
  std::optional<std::string> cleanupTemplate{};

  friend bool operator==(const RuntimeModelSelection&, const RuntimeModelSelection&) = default;

  foundation::JSONValue toJSON() const;
  // Throws foundation::JSONError when `json` is no object or a present,
  // non-null member is not a string.
  static RuntimeModelSelection fromJSON(const foundation::JSONValue& json);
};

// The JSON keys of a selection and the members they hold, in writing order.
struct RuntimeModelSelectionKey {
  const char* key;
  std::optional<std::string> RuntimeModelSelection::*field;
};

inline constexpr RuntimeModelSelectionKey kRuntimeModelSelectionKeys[] = {
    {"asrModelId", &RuntimeModelSelection::asrModelId},
    {"asrRuntimeId", &RuntimeModelSelection::asrRuntimeId},
    {"asrFamily", &RuntimeModelSelection::asrFamily},
    {"asrArtifactPath", &RuntimeModelSelection::asrArtifactPath},
    {"cleanupModelId", &RuntimeModelSelection::cleanupModelId},
    {"cleanupRuntimeId", &RuntimeModelSelection::cleanupRuntimeId},
    {"cleanupFamily", &RuntimeModelSelection::cleanupFamily},
    {"cleanupArtifactPath", &RuntimeModelSelection::cleanupArtifactPath},
    {"cleanupTemplate", &RuntimeModelSelection::cleanupTemplate},
};

}  // namespace stenor
