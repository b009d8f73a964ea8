#pragma once
// Required-member readers shared by the Supertonic-3 JSON formats. Each
// throws foundation::JSONError naming the member that is missing or mistyped.

#include <string>
#include <string_view>

#include "foundation/json.h"

namespace aurelo::supertonic3_json {

const foundation::JSONObject& requiredObject(const foundation::JSONValue& json, std::string_view key);
int requiredInt(const foundation::JSONValue& json, std::string_view key);
const std::string& requiredString(const foundation::JSONValue& json, std::string_view key);
const foundation::JSONArray& requiredArray(const foundation::JSONValue& json, std::string_view key);

}  // namespace aurelo::supertonic3_json
