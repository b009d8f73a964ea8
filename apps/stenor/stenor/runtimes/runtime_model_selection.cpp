/*
 * Converts a RuntimeModelSelection to and from a JSON object. Both directions walk the one table
 * of key and member pointer pairs, so a key is spelled once and writing and reading can't drift
 * apart.
 */
#include "stenor/runtimes/runtime_model_selection.h"

#include <array>
#include <utility>

namespace stenor {
namespace {

using Field = std::optional<std::string> RuntimeModelSelection::*;

// A new optional string needs a row here and a larger array size; without the row it is neither
// written nor read.
const std::array<std::pair<const char*, Field>, 9>& fields() {
  static const std::array<std::pair<const char*, Field>, 9> table = {{
      {"asrModelId", &RuntimeModelSelection::asrModelId},
      {"asrRuntimeId", &RuntimeModelSelection::asrRuntimeId},
      {"asrFamily", &RuntimeModelSelection::asrFamily},
      {"asrArtifactPath", &RuntimeModelSelection::asrArtifactPath},
      {"cleanupModelId", &RuntimeModelSelection::cleanupModelId},
      {"cleanupRuntimeId", &RuntimeModelSelection::cleanupRuntimeId},
      {"cleanupFamily", &RuntimeModelSelection::cleanupFamily},
      {"cleanupArtifactPath", &RuntimeModelSelection::cleanupArtifactPath},
      {"cleanupTemplate", &RuntimeModelSelection::cleanupTemplate},
  }};
  return table;
}

}  // namespace

// An unset field leaves its key out, while a field set to an empty string is still written.
foundation::JSONValue RuntimeModelSelection::toJSON() const {
  foundation::JSONObject object;
  for (const auto& [key, field] : fields())
    if (this->*field) object.emplace(key, *(this->*field));
  return object;
}

// A missing key and an explicit null both leave the field unset; keys outside the table are
// ignored.
RuntimeModelSelection RuntimeModelSelection::fromJSON(const foundation::JSONValue& json) {
  if (!json.asObject()) throw foundation::JSONError("runtime model selection is not an object");
  RuntimeModelSelection selection;
  for (const auto& [key, field] : fields()) {
    const foundation::JSONValue* member = json.member(key);
    if (!member || member->isNull()) continue;
    const std::string* text = member->asString();
    if (!text) throw foundation::JSONError(std::string("runtime model selection: ") + key + " is not a string");
    selection.*field = *text;
  }
  return selection;
}

}  // namespace stenor
