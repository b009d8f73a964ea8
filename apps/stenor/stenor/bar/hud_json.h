#pragma once
// JSON helpers of the bar's documents: the stored words of its enumerations
// (one table per enumeration, looked up both ways, read strictly: absent or
// null keeps the default, any other word makes the document unreadable), and
// optional nested objects.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stenor/foundation/json_decoding.h"

namespace stenor::hudjson {

template <class E>
using Entry = std::pair<E, std::string_view>;

template <class E, std::size_t N>
std::string_view textOf(const Entry<E> (&table)[N], E value) {
  for (const auto& [e, text] : table)
    if (e == value) return text;
  return {};
}

template <class E, std::size_t N>
std::optional<E> caseOf(const Entry<E> (&table)[N], std::string_view text) {
  for (const auto& [e, t] : table)
    if (t == text) return e;
  return std::nullopt;
}

template <class E, std::size_t N>
E decode(const JSONObject& o, std::string_view key, const Entry<E> (&table)[N], E fallback) {
  const auto text = decoding::optionalString(o, key);
  if (!text) return fallback;
  if (auto value = caseOf(table, *text)) return *value;
  throw DecodingError(std::string(key), "\"" + *text + "\" is not one of its values");
}

// The same for an enumeration whose words another file keeps.
template <class E>
E decode(const JSONObject& o, std::string_view key, std::optional<E> (*fromText)(std::string_view), E fallback) {
  const auto text = decoding::optionalString(o, key);
  if (!text) return fallback;
  if (auto value = fromText(*text)) return *value;
  throw DecodingError(std::string(key), "\"" + *text + "\" is not one of its values");
}

// The object under `key`; nullptr when absent or null. Throws DecodingError
// when the value is of another type.
inline const JSONObject* optionalObject(const JSONObject& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->second.isNull()) return nullptr;
  return &decoding::object(it->second, key);
}

}  // namespace stenor::hudjson
