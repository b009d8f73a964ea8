#pragma once
// TtsPhoneticOverride: a pronunciation given in SSML for one word of the
// processed text. Plain value.

#include <string>
#include <vector>

namespace aurelo {

struct TtsPhoneticOverride {
  int wordIndex = 0;  // words before the element's content in the processed text
  std::vector<std::string> tokens;       // the ph value split at blanks
  std::vector<std::string> scalarTokens;  // every Unicode scalar of ph
  std::string raw;                       // ph as written
  std::string word;                      // the content, blanks and tabs trimmed

  bool operator==(const TtsPhoneticOverride&) const = default;
};

}  // namespace aurelo
