/*
 * Makes random upper-case UUID strings and recognizes names built around one, by position and
 * character alone, without checking the version digits.
 */
#include "foundation/uuid.h"

#include <uuid/uuid.h>

namespace foundation {
namespace {
constexpr size_t kUUIDLength = 36;
}  // namespace

std::string newUUIDString() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text);
}

bool isNameWithUUID(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The exact length keeps prefix and suffix from overlapping and guarantees that 36 characters
  // lie between them.
  if (name.size() != prefix.size() + kUUIDLength + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  const std::string_view uuid = name.substr(prefix.size(), kUUIDLength);
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}
}  // namespace foundation
