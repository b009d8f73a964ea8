#pragma once
// Strict decoding of the agent's JSON records.
//
// Each record of the status directory decodes from a JSONValue with the rules
// of its format: a required key must be present, not null and of its type; an
// optional key that is absent or null decodes as absent, but a present value
// of the wrong type is an error. Keys a record does not name are ignored.
// Every helper throws DecodingError naming the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/json.h"

namespace stenor {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

// A record could not be decoded: a key is missing or has the wrong type.
class DecodingError : public foundation::Error {
 public:
  explicit DecodingError(std::string key, std::string problem)
      : key_(std::move(key)), problem_(std::move(problem)) {}
  std::string description() const override {
    return "The data couldn't be read because " + problem_ + " (key \"" + key_ + "\").";
  }
  std::string domain() const override { return foundation::domains::kSystem; }
  int code() const override { return 4864; }  // the platform's "data corrupted"
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::string problem_;
};

namespace decoding {

// The object itself; throws when `value` is no object.
const JSONObject& object(const JSONValue& value, std::string_view what);

std::string requireString(const JSONObject& o, std::string_view key);
std::optional<std::string> optionalString(const JSONObject& o, std::string_view key);
// Numbers accept JSON integers and fractions alike.
double requireDouble(const JSONObject& o, std::string_view key);
std::optional<double> optionalDouble(const JSONObject& o, std::string_view key);
// Integers accept whole-valued fractions ("24.0"), not others.
std::int64_t requireInt(const JSONObject& o, std::string_view key);
std::optional<std::int64_t> optionalInt(const JSONObject& o, std::string_view key);
bool requireBool(const JSONObject& o, std::string_view key);
std::optional<bool> optionalBool(const JSONObject& o, std::string_view key);
// The member itself, required present and not null.
const JSONValue& require(const JSONObject& o, std::string_view key);

// An integer read the same way from a value (nullopt when it is none).
std::optional<std::int64_t> integerValue(const JSONValue& value);

}  // namespace decoding

namespace encoding {

// Sets o[key] when `value` holds one; absent values leave the key out.
template <class T>
void setOptional(JSONObject& o, const std::string& key, const std::optional<T>& value) {
  if (value) o[key] = JSONValue(*value);
}

}  // namespace encoding

}  // namespace stenor
