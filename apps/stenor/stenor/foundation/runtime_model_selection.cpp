/*
 * Converts a selection to and from a JSON object by walking the shared key table and its member
 * pointers, so a field added to that table is written and read without a change here. Reading
 * stops with an exception at the first member of a wrong type, so no half-filled selection is
 * returned.
 */
#include "stenor/foundation/runtime_model_selection.h"

namespace stenor {

foundation::JSONValue RuntimeModelSelection::toJSON() const {
  foundation::JSONObject object;
  for (const auto& [key, field] : kRuntimeModelSelectionKeys)
    if (this->*field) object.emplace(key, *(this->*field));
  return object;
}

RuntimeModelSelection RuntimeModelSelection::fromJSON(const foundation::JSONValue& json) {
  if (!json.asObject()) throw foundation::JSONError("runtime model selection is not an object");
  RuntimeModelSelection selection;
  for (const auto& [key, field] : kRuntimeModelSelectionKeys) {
    const foundation::JSONValue* member = json.member(key);
    if (!member || member->isNull()) continue;
    const std::string* text = member->asString();
    if (!text) throw foundation::JSONError(std::string("runtime model selection: ") + key + " is not a string");
    selection.*field = *text;
  }
  return selection;
}

}  // namespace stenor
