/*
 * Turns JSON text into a JSONValue and back. For reading, parseJSON feeds the parser's events to a
 * ValueBuilder, whose stack of open containers collects members until a container closes and moves
 * into its parent. Parser exceptions are turned into JSONError by jsonReadError, with a byte
 * offset when one is known. For writing, writeJSON walks the value recursively and appends to one
 * string. Each call has its own builder or output string, so nothing carries over between calls.
 */
#include "foundation/json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/json_fault.h"
#include "foundation/numbers.h"
#include "foundation/unicode.h"

namespace foundation {

// The map looks keys up by std::string, so the view is copied for the search. The pointer returned
// points into this value and lasts no longer than it does.
const JSONValue* JSONValue::member(std::string_view key) const {
  const JSONObject* object = asObject();
  if (!object) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

// The kind check makes every dereference below valid, since both sides then hold the payload asked
// for. Arrays and objects come back here through their elements, so a single NaN deep inside makes
// two documents unequal.
bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::string:
      // Equal bytes settle the matter at once; the costlier normalisation runs just for texts
      // whose bytes differ.
      return *a.asString() == *b.asString() ||
             normalizeNFC(*a.asString()) == normalizeNFC(*b.asString());
    case JSONValue::Kind::boolean:
      return *a.asBool() == *b.asBool();
    case JSONValue::Kind::integer:
      return *a.asInt() == *b.asInt();
    case JSONValue::Kind::number:
      return *a.asDouble() == *b.asDouble();
    case JSONValue::Kind::array:
      return *a.asArray() == *b.asArray();
    case JSONValue::Kind::object:
      return *a.asObject() == *b.asObject();
    case JSONValue::Kind::null:
      return true;
  }
  return false;
}

namespace {

// Builds a JSONValue straight from the parser's events, in one pass.
// (nlohmann's DOM parser with a callback, the only way it offers to bound
// the depth, takes time quadratic in the length of an array.)
class ValueBuilder {
 public:
  using Number = nlohmann::json::number_float_t;

  bool null() { return add(JSONValue()); }
  bool boolean(bool value) { return add(JSONValue(value)); }
  bool number_integer(std::int64_t value) { return add(JSONValue(value)); }
  bool number_unsigned(std::uint64_t value) {
    // Above 2^63 - 1 an int64 would turn negative, so 9223372036854775807 stays an integer while
    // 9223372036854775808 becomes a double, which may round the digits.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return add(JSONValue(static_cast<std::int64_t>(value)));
    return add(JSONValue(static_cast<double>(value)));
  }
  bool number_float(Number value, const std::string&) { return add(JSONValue(value)); }
  bool string(std::string& value) { return add(JSONValue(std::move(value))); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced from text

  bool start_object(std::size_t) { return open(Open{JSONObject{}, {}}); }
  // The name waits in the innermost open object until add() stores the value that follows it.
  bool key(std::string& key) {
    open_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Open{JSONArray{}, {}}); }
  bool end_array() { return close(); }

  // The parser's own exception, of its own type, for the caller to word.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // Thrown by its concrete type, so that parseJSON can tell a syntax error, which carries a byte
    // position, from the parser's other exceptions.
    throw error;
  }

  // Moves the result out, so call it once, after the parse has finished.
  JSONValue take() { return std::move(result_); }

 private:
  // Converting and destroying a value recurse once per level, so a document
  // nested deeper than the platform decoder accepts would exhaust the stack.
  static constexpr std::size_t kMaxDepth = 512;

  struct Open {
    std::variant<JSONObject, JSONArray> container;
    std::string key;  // of the member being read, in an object
  };

  // The check comes before the push: 512 nested arrays are accepted, and the 513th opening bracket
  // throws. The error is a JSONError already, so it passes the parser handlers in parseJSON
  // unchanged.
  bool open(Open container) {
    if (open_.size() >= kMaxDepth)
      throw JSONError(
          "The data couldn't be read because it isn't in the correct format. (nested deeper than " +
          std::to_string(kMaxDepth) + " levels)");
    open_.push_back(std::move(container));
    return true;
  }

  // The container must leave the stack before add() runs, because add() stores into whatever is on
  // top, which has to be the parent by then.
  bool close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (auto* object = std::get_if<JSONObject>(&done.container)) return add(JSONValue(std::move(*object)));
    return add(JSONValue(std::move(std::get<JSONArray>(done.container))));
  }

  // Puts a finished value where it belongs: as the whole result when nothing is open, under the
  // waiting key in an object, or at the end of an array.
  bool add(JSONValue value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (auto* object = std::get_if<JSONObject>(&open_.back().container)) {
      (*object)[std::move(open_.back().key)] = std::move(value);  // a repeated key: the last wins
    } else {
      std::get<JSONArray>(open_.back().container).push_back(std::move(value));
    }
    return true;
  }

  std::vector<Open> open_;
  JSONValue result_;
};

void writeString(std::string& out, const std::string& s, bool escapeSlashes) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // The byte has to be unsigned: as a signed char, the bytes of a multi-byte UTF-8 character would
  // be negative and fall into the control range below. As it is, they are copied through
  // untouched.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '/':
        if (escapeSlashes) out += "\\/";
        else out.push_back('/');
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Appends as it goes, so a non-finite number found late leaves partial text in `out`; writeJSON
// keeps that string local and the exception discards it.
void writeValue(std::string& out, const JSONValue& v, const JSONWriteOptions& o, int depth) {
  switch (v.kind()) {
    case JSONValue::Kind::string:
      writeString(out, *v.asString(), o.escapeSlashes);
      return;
    case JSONValue::Kind::boolean:
      out += *v.asBool() ? "true" : "false";
      return;
    case JSONValue::Kind::integer:
      out += std::to_string(*v.asInt());
      return;
    case JSONValue::Kind::number: {
      double d = *v.asDouble();
      if (!std::isfinite(d))
        throw JSONError("Unable to encode " + formatDouble(d) + " directly in JSON.");
      // A whole double is written without a fraction, 2.0 as "2", and such text reads back as an
      // integer.
      out += formatJSONNumber(d);
      return;
    }
    case JSONValue::Kind::null:
      out += "null";
      return;
    case JSONValue::Kind::array: {
      const auto& a = *v.asArray();
      // Returning early keeps an empty array on one line in the pretty layout too; otherwise a
      // line break would separate the brackets.
      if (a.empty()) { out += "[]"; return; }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        // Elements sit one level deeper than their brackets: at depth 1 an element is indented by
        // four spaces and the closing bracket by two.
        if (o.pretty) { out.push_back('\n'); indent(out, depth + 1); }
        writeValue(out, a[i], o, depth + 1);
      }
      if (o.pretty) { out.push_back('\n'); indent(out, depth); }
      out.push_back(']');
      return;
    }
    case JSONValue::Kind::object: {
      const auto& m = *v.asObject();
      if (m.empty()) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : m) {
        if (!first) out.push_back(',');
        first = false;
        if (o.pretty) { out.push_back('\n'); indent(out, depth + 1); }
        writeString(out, key, o.escapeSlashes);
        out += o.pretty ? " : " : ":";
        writeValue(out, value, o, depth + 1);
      }
      if (o.pretty) { out.push_back('\n'); indent(out, depth); }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

JSONValue parseJSON(std::string_view text) {
  ValueBuilder builder;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::parse_error& e) {
    throw jsonReadError(text, e.byte > 0 ? e.byte - 1 : 0);  // e.byte counts from 1
  } catch (const nlohmann::json::exception&) {
    throw jsonReadError(text, std::nullopt);  // past the syntax, only a number beyond a double's range
  }
  return builder.take();
}

std::string writeJSON(const JSONValue& value, const JSONWriteOptions& options) {
  std::string out;
  writeValue(out, value, options, 0);
  return out;
}

}  // namespace foundation
