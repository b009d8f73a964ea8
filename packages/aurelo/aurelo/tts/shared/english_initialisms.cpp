/*
 * Decides by length and ASCII capitals alone whether a token may be spelled out.
 */
#include "aurelo/tts/shared/english_initialisms.h"

#include "aurelo/tts/shared/tts_text_support.h"

namespace aurelo {

const std::set<std::string> EnglishInitialisms::letterNameOverrides = {"AI", "US"};

bool EnglishInitialisms::isCandidate(const std::string& token) {
  std::vector<std::string> characters = ttstext::characters(token);
  if (characters.size() < 2 || characters.size() > 5) return false;
  for (const std::string& character : characters) {
    // The size test comes first: É is one character of two bytes, so its first byte alone proves
    // nothing.
    if (character.size() != 1 || character[0] < 'A' || character[0] > 'Z') return false;
  }
  return true;
}

}  // namespace aurelo
