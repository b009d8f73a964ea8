/*
 * Reads members that a JSON format cannot do without, turning an absent or wrongly typed one into
 * an exception. The readers share one path: requiredMember finds the value, the typed accessor
 * returns null on the wrong type, and mistyped throws.
 */
#include "aurelo/tts/supertonic/supertonic3_json_members.h"

#include <limits>

namespace aurelo::supertonic3_json {
namespace {

// Returns a reference to what member() points at, with no copy made, so the document must outlive
// its use.
const foundation::JSONValue& requiredMember(const foundation::JSONValue& json, std::string_view key) {
  const foundation::JSONValue* value = json.member(key);
  if (value == nullptr) throw foundation::JSONError("missing member \"" + std::string(key) + "\"");
  return *value;
}

// Being noreturn tells the compiler that the readers below never go on to dereference a null
// pointer.
[[noreturn]] void mistyped(std::string_view key, std::string_view expected) {
  throw foundation::JSONError("member \"" + std::string(key) + "\" is not " + std::string(expected));
}

}  // namespace

const foundation::JSONObject& requiredObject(const foundation::JSONValue& json, std::string_view key) {
  const foundation::JSONObject* object = requiredMember(json, key).asObject();
  if (object == nullptr) mistyped(key, "an object");
  return *object;
}

int requiredInt(const foundation::JSONValue& json, std::string_view key) {
  const std::int64_t* value = requiredMember(json, key).asInt();
  // The null test must come first, as the others dereference. The range is checked in 64 bits
  // before narrowing: 3000000000 is refused, and is also reported as not an integer.
  if (value == nullptr || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    mistyped(key, "an integer");
  }
  return static_cast<int>(*value);
}

const std::string& requiredString(const foundation::JSONValue& json, std::string_view key) {
  const std::string* value = requiredMember(json, key).asString();
  if (value == nullptr) mistyped(key, "a string");
  return *value;
}

const foundation::JSONArray& requiredArray(const foundation::JSONValue& json, std::string_view key) {
  const foundation::JSONArray* value = requiredMember(json, key).asArray();
  if (value == nullptr) mistyped(key, "an array");
  return *value;
}

}  // namespace aurelo::supertonic3_json
