#pragma once
#include <string>
#include <string_view>

namespace foundation {
// A random (version 4) UUID in the platform's upper-case form
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string newUUIDString();

// Whether `name` is `prefix`, a UUID in that upper-case form and `suffix`:
// a name made as prefix + newUUIDString() + suffix.
bool isNameWithUUID(std::string_view name, std::string_view prefix, std::string_view suffix);
}  // namespace foundation
