/*
 * Maps each prompt language to its code, English name and token id through one constant table, and
 * builds the decoder prompt from that id. Lookup by language is a direct index; lookup by code
 * scans the cases in order.
 */
#include "aurelo/asr/cohere/cohere_asr_config.h"

namespace aurelo::CohereAsrConfig {

namespace {

struct LanguageInfo {
  std::string_view rawValue;
  std::string_view englishName;
  int tokenId;
};

// Indexed by the enumeration's declaration order.
constexpr std::array<LanguageInfo, 14> kLanguages = {{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// Uses the enumerator's number as the index, so language must be a declared case, and a new one
// needs the same position in the enumeration, allCases and the table.
const LanguageInfo& info(Language language) { return kLanguages[static_cast<size_t>(language)]; }

}  // namespace

std::optional<Language> languageFromRawValue(std::string_view value) {
  for (Language language : allCases) {
    // Compares bytes exactly: "en" matches, "EN" does not.
    if (info(language).rawValue == value) return language;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view rawValue(Language language) { return info(language).rawValue; }

std::string_view englishName(Language language) { return info(language).englishName; }

int tokenId(Language language) { return info(language).tokenId; }

std::array<int, 10> promptSequence(Language language) {
  const int id = tokenId(language);
  // The order is part of the prompt. Japanese, with id 98, gives 13764, 7, 4, 16, 98, 98, 5, 9,
  // 11, 13.
  return {SpecialTokens::wordBoundary,
          SpecialTokens::startOfContext,
          SpecialTokens::startToken,
          SpecialTokens::emoUndefined,
          id,
          id,
          SpecialTokens::pnc,
          SpecialTokens::noitn,
          SpecialTokens::notimestamp,
          SpecialTokens::nodiarize};
}

}  // namespace aurelo::CohereAsrConfig
