/*
 * Reduces a locale identifier to its bare language with ICU, and gathers the user's language
 * wishes from the environment. Both paths first cut the POSIX suffix; the gathered entries keep
 * their region, so "de_AT" comes back as such and needs localeLanguageCode to become "de".
 */
#include "foundation/locale_language.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cctype>

#include "foundation/paths.h"

namespace foundation {
namespace {

// "de_AT.UTF-8@euro" without its character set and modifier.
std::string withoutPosixSuffix(std::string_view identifier) {
  const size_t cut = identifier.find_first_of(".@");
  return std::string(identifier.substr(0, cut));
}

bool namesALanguage(const std::string& posix) { return !posix.empty() && posix != "C" && posix != "POSIX"; }

}  // namespace

std::optional<std::string> localeLanguageCode(std::string_view identifier) {
  const std::string name = withoutPosixSuffix(identifier);
  if (name.empty()) return std::nullopt;
  const icu::Locale locale(name.c_str());
  if (locale.isBogus()) return std::nullopt;
  std::string code = locale.getLanguage();
  // An identifier such as "_US" has a region but no language.
  if (code.empty()) return std::nullopt;
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  if (auto list = paths::environment("LANGUAGE")) {
    size_t start = 0;
    // With "de:", size 3, the second pass starts at 3, which substr still allows, and yields an
    // empty entry that is dropped; start then becomes 4 and the loop ends.
    while (start <= list->size()) {
      const size_t colon = std::min(list->find(':', start), list->size());
      const std::string entry = withoutPosixSuffix(std::string_view(*list).substr(start, colon - start));
      if (namesALanguage(entry)) out.push_back(entry);
      start = colon + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = paths::environment(name)) {
      const std::string entry = withoutPosixSuffix(*value);
      if (namesALanguage(entry)) out.push_back(entry);
      break;  // the first one set decides, as for the C library
    }
  }
  return out;
}

}  // namespace foundation
