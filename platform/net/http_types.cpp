/*
 * Keeps header fields in a flat list that is searched linearly, so repeated names keep their
 * arrival order and a lookup takes the earliest match.
 */
#include "net/http_types.h"

#include <strings.h>
#include <algorithm>

namespace net {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(const std::string& name, std::string value) {
  remove(name);
  // The replacement goes to the end of the list, whatever position the old field had.
  add(name, std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> Headers::value(std::string_view name) const {
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (sameName(fieldName, name)) return fieldValue;
  }
  return std::nullopt;
}

}  // namespace net
