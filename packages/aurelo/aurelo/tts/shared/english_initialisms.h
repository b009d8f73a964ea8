#pragma once
// EnglishInitialisms: which tokens the English phonemisers read letter by
// letter. Pure; any thread.

#include <set>
#include <string>

namespace aurelo {

struct EnglishInitialisms {
  // Read as letter names before the pronunciation lexicon is consulted.
  static const std::set<std::string> letterNameOverrides;

  // 2 to 5 characters, each an ASCII capital letter.
  static bool isCandidate(const std::string& token);
};

}  // namespace aurelo
