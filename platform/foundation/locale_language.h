#pragma once
// Language codes of locale identifiers, and the user's preferred languages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// The lower-case language code of a locale identifier ("de" for "de-AT",
// "zh" for "zh-Hans-CN", "pt" for "pt_BR.UTF-8"); absent when it has none.
std::optional<std::string> localeLanguageCode(std::string_view identifier);

// The user's preferred languages in order, from LANGUAGE (a colon-separated
// list), then LC_ALL, LC_MESSAGES and LANG; "C" and "POSIX" name none.
// Reads the environment on every call.
std::vector<std::string> preferredLanguages();

}  // namespace foundation
