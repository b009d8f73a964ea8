/*
 * Answers questions about language codes by searching the short fixed lists for an exact match, so
 * "ko" is found but "KO" or "ko-KR" is not.
 */
#include "aurelo/tts/supertonic/supertonic3_constants.h"

#include <algorithm>

namespace aurelo {

bool Supertonic3Constants::isCJKLanguage(std::string_view code) {
  return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

bool Supertonic3Constants::isAvailableLanguage(std::string_view code) {
  return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

// Codes outside the CJK list, unknown ones included, get the Latin limit: "ja" gives 57, "en"
// gives 70.
int Supertonic3Constants::maxChunkLength(std::string_view code) {
  return isCJKLanguage(code) ? maxChunkLengthCJK : maxChunkLengthLatin;
}

}  // namespace aurelo
