/*
 * Reads typed members out of parsed JSON objects. The lookups go through present(), which turns an
 * absent key and a null value into the same null pointer. The optional readers map that to nullopt
 * and throw on a wrong type; the requiring ones check presence first, then reuse the optional
 * reader.
 */
#include "stenor/foundation/json_decoding.h"

#include <cmath>
#include <limits>

namespace stenor::decoding {
namespace {

// The pointer leads into the object, so it holds only while the object lives and keeps that
// member.
const JSONValue* present(const JSONObject& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// Being noreturn, it can close the optional readers without a return after it.
[[noreturn]] void typeMismatch(std::string_view key, const char* expected) {
  throw DecodingError(std::string(key), std::string("it isn't ") + expected);
}

// Integers beyond 2^53 may be rounded here.
std::optional<double> doubleOf(const JSONValue& v) {
  if (const auto* d = v.asDouble()) return *d;
  if (const auto* i = v.asInt()) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> integerValue(const JSONValue& v) {
  if (const auto* i = v.asInt()) return *i;
  // 24.0 gives 24, while 24.5, NaN and the infinities give nullopt.
  if (const auto* d = v.asDouble()) {
    // 2^63 itself is out of range; anything below converts exactly when whole.
    if (std::isfinite(*d) && std::floor(*d) == *d && *d >= -9.223372036854775808e18 &&
        *d < 9.223372036854775808e18)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// `what` takes the key's place in the error.
const JSONObject& object(const JSONValue& value, std::string_view what) {
  const JSONObject* o = value.asObject();
  if (!o) typeMismatch(what, "an object");
  return *o;
}

const JSONValue& require(const JSONObject& o, std::string_view key) {
  const JSONValue* v = present(o, key);
  if (!v) throw DecodingError(std::string(key), "it is missing");
  return *v;
}

std::optional<std::string> optionalString(const JSONObject& o, std::string_view key) {
  const JSONValue* v = present(o, key);
  if (!v) return std::nullopt;
  if (const auto* s = v->asString()) return *s;
  typeMismatch(key, "a string");
}

std::string requireString(const JSONObject& o, std::string_view key) {
  // Throws for an absent or null key, so the optional dereferenced below holds a value; a wrong
  // type throws inside the optional reader.
  require(o, key);
  return *optionalString(o, key);
}

std::optional<double> optionalDouble(const JSONObject& o, std::string_view key) {
  const JSONValue* v = present(o, key);
  if (!v) return std::nullopt;
  if (auto d = doubleOf(*v)) return d;
  typeMismatch(key, "a number");
}

double requireDouble(const JSONObject& o, std::string_view key) {
  require(o, key);
  return *optionalDouble(o, key);
}

std::optional<std::int64_t> optionalInt(const JSONObject& o, std::string_view key) {
  const JSONValue* v = present(o, key);
  if (!v) return std::nullopt;
  if (auto i = integerValue(*v)) return i;
  typeMismatch(key, "an integer");
}

std::int64_t requireInt(const JSONObject& o, std::string_view key) {
  require(o, key);
  return *optionalInt(o, key);
}

std::optional<bool> optionalBool(const JSONObject& o, std::string_view key) {
  const JSONValue* v = present(o, key);
  if (!v) return std::nullopt;
  if (const auto* b = v->asBool()) return *b;
  typeMismatch(key, "a boolean");
}

bool requireBool(const JSONObject& o, std::string_view key) {
  require(o, key);
  return *optionalBool(o, key);
}

}  // namespace stenor::decoding
