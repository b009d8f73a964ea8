/*
 * Maps languages to codes and scripts through one constant table. Lookups by language index it
 * directly, while the lookup by code walks kAllLanguages and compares each row's code, so both
 * directions read the same rows.
 */
#include "aurelo/shared/language.h"

namespace aurelo {
namespace {

struct LanguageRow {
  std::string_view code;
  Script script;
};

// Indexed by the enumeration's order.
constexpr LanguageRow kRows[] = {
    {"en", Script::latin},    {"es", Script::latin},    {"fr", Script::latin},    {"de", Script::latin},
    {"it", Script::latin},    {"pt", Script::latin},    {"ro", Script::latin},    {"nl", Script::latin},
    {"da", Script::latin},    {"sv", Script::latin},    {"fi", Script::latin},    {"hu", Script::latin},
    {"et", Script::latin},    {"lv", Script::latin},    {"lt", Script::latin},    {"mt", Script::latin},
    {"pl", Script::latin},    {"cs", Script::latin},    {"sk", Script::latin},    {"sl", Script::latin},
    {"hr", Script::latin},    {"bs", Script::latin},    {"ru", Script::cyrillic}, {"uk", Script::cyrillic},
    {"be", Script::cyrillic}, {"bg", Script::cyrillic}, {"sr", Script::cyrillic}, {"el", Script::greek},
};
// Catches a missing or extra row at compile time, but not two swapped rows; the order has to be
// kept by hand.
static_assert(std::size(kRows) == kAllLanguages.size());

// The index is unchecked, so the argument must be a real enumerator: Language::greek is 27, the
// last row.
const LanguageRow& row(Language language) { return kRows[static_cast<size_t>(language)]; }

}  // namespace

std::optional<Language> languageFromRawValue(std::string_view code) {
  for (Language language : kAllLanguages)
    if (row(language).code == code) return language;
  return std::nullopt;
}

std::string_view rawValue(Language language) { return row(language).code; }

Script script(Language language) { return row(language).script; }

}  // namespace aurelo
