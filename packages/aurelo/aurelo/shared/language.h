#pragma once
// Language: the recognition languages of the engine, each with its writing
// system (Script). Codes are two-letter ISO 639-1, compared exactly.

#include <array>
#include <optional>
#include <string_view>

namespace aurelo {

enum class Script { latin, cyrillic, greek };

enum class Language {
  english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
  finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
  croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

// Every language, in the order above.
inline constexpr std::array<Language, 28> kAllLanguages = {
    Language::english,    Language::spanish,   Language::french,     Language::german,
    Language::italian,    Language::portuguese, Language::romanian,  Language::dutch,
    Language::danish,     Language::swedish,   Language::finnish,    Language::hungarian,
    Language::estonian,   Language::latvian,   Language::lithuanian, Language::maltese,
    Language::polish,     Language::czech,     Language::slovak,     Language::slovenian,
    Language::croatian,   Language::bosnian,   Language::russian,    Language::ukrainian,
    Language::belarusian, Language::bulgarian, Language::serbian,    Language::greek,
};

// The language of an exact code ("en"); absent for any other text,
// upper-case codes and codes with a region included.
std::optional<Language> languageFromRawValue(std::string_view code);
// The code of a language ("en").
std::string_view rawValue(Language language);
// The writing system of a language (Serbian is filed under Cyrillic).
Script script(Language language);

}  // namespace aurelo
