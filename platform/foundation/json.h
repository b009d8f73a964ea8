#pragma once
// JSONValue: the system's dynamic JSON value, and the one JSON writer.
//
// Values are immutable once built and safe to share between threads.
// Parsing goes through nlohmann::json; writing is our own, so that every
// document gets exactly the layout its format names: pretty (two-space
// indent, " : " between key and value) or compact, keys sorted by their
// UTF-8 bytes, "/" escaped or not.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace foundation {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue>;  // std::map orders keys by bytes

class JSONValue {
 public:
  enum class Kind { string, boolean, integer, number, array, object, null };

  JSONValue() : value_(nullptr) {}
  JSONValue(std::nullptr_t) : value_(nullptr) {}
  JSONValue(std::string s) : value_(std::move(s)) {}
  JSONValue(const char* s) : value_(std::string(s)) {}
  JSONValue(bool b) : value_(b) {}
  JSONValue(int i) : value_(static_cast<std::int64_t>(i)) {}
  JSONValue(std::int64_t i) : value_(i) {}
  JSONValue(double d) : value_(d) {}
  JSONValue(JSONArray a) : value_(std::move(a)) {}
  JSONValue(JSONObject o) : value_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // Typed access; each returns nullptr when the value is of another kind.
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const bool* asBool() const { return std::get_if<bool>(&value_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&value_); }
  const double* asDouble() const { return std::get_if<double>(&value_); }
  const JSONArray* asArray() const { return std::get_if<JSONArray>(&value_); }
  const JSONObject* asObject() const { return std::get_if<JSONObject>(&value_); }

  // The member `key` of an object, or nullptr (also when this is no object).
  const JSONValue* member(std::string_view key) const;

  // Same case and equal payloads; texts compare after canonical (NFC)
  // normalisation, an int never equals a double, NaN never equals itself.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  std::variant<std::string, bool, std::int64_t, double, JSONArray, JSONObject, std::nullptr_t> value_;
};

// Thrown when text is not one JSON value, or a value cannot be written.
class JSONError : public Error {
 public:
  explicit JSONError(std::string message) : message_(std::move(message)) {}
  std::string description() const override { return message_; }
  std::string domain() const override { return domains::kSystem; }
  int code() const override { return 3840; }  // the platform's "data is not valid JSON"

 private:
  std::string message_;
};

// Parses one JSON value. Integers that fit 64 bits become ints, other numbers
// doubles. Throws JSONError naming the position of the fault.
JSONValue parseJSON(std::string_view text);

struct JSONWriteOptions {
  bool pretty = false;        // one member per line, two-space indent, " : "
  bool sortedKeys = true;     // always true in practice: objects are std::map
  bool escapeSlashes = true;  // the platform encoder writes "\/"
};

// Writes `value` as JSON text. Throws JSONError for a non-finite double.
std::string writeJSON(const JSONValue& value, const JSONWriteOptions& options = {});

}  // namespace foundation
