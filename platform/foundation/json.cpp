#include "foundation/json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/json_fault.h"
#include "foundation/numbers.h"
#include "foundation/unicode.h"

namespace foundation {

const JSONValue* JSONValue::member(std::string_view key) const {
  const JSONObject* object = asObject();
  if (!object) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::string:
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

JSONValue fromNlohmann(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
      return JSONValue();
    case T::boolean:
      return JSONValue(j.get<bool>());
    case T::number_integer:
      return JSONValue(j.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return JSONValue(static_cast<std::int64_t>(u));
      return JSONValue(static_cast<double>(u));
    }
    case T::number_float:
      return JSONValue(j.get<double>());
    case T::string:
      return JSONValue(j.get<std::string>());
    case T::array: {
      JSONArray out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(fromNlohmann(e));
      return JSONValue(std::move(out));
    }
    case T::object: {
      JSONObject out;
      for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), fromNlohmann(it.value()));
      return JSONValue(std::move(out));
    }
    default:
      throw JSONError("The data couldn't be read because it isn't in the correct format.");
  }
}

void writeString(std::string& out, const std::string& s, bool escapeSlashes) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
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
      out += formatJSONNumber(d);
      return;
    }
    case JSONValue::Kind::null:
      out += "null";
      return;
    case JSONValue::Kind::array: {
      const auto& a = *v.asArray();
      if (a.empty()) { out += "[]"; return; }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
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
  // Converting and destroying a value recurse once per level, so a document
  // nested deeper than the platform decoder accepts would exhaust the stack.
  constexpr int kMaxDepth = 512;
  const auto limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth >= kMaxDepth)  // the outermost value is at depth 0
      throw JSONError(
          "The data couldn't be read because it isn't in the correct format. (nested deeper than " +
          std::to_string(kMaxDepth) + " levels)");
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), limitDepth);
  } catch (const nlohmann::json::parse_error& e) {
    throw jsonReadError(text, e.byte > 0 ? e.byte - 1 : 0);  // e.byte counts from 1
  } catch (const nlohmann::json::exception&) {
    throw jsonReadError(text, std::nullopt);  // past the syntax, only a number beyond a double's range
  }
  return fromNlohmann(j);
}

std::string writeJSON(const JSONValue& value, const JSONWriteOptions& options) {
  std::string out;
  writeValue(out, value, options, 0);
  return out;
}

}  // namespace foundation
