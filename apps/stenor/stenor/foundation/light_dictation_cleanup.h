#pragma once
// LightDictationCleanup: the fast rule-based cleanup that removes spoken
// fillers ("um", "uhh", "erm" and the like, any letter case) with the
// punctuation and spaces that follow them. Code spans in backticks and spans
// in straight, curly or single quotes are matched as wholes and kept, so a
// filler inside them stays. No capital is added where a sentence-initial
// filler was removed. Stateless; safe from any thread.

#include <string>
#include <string_view>

namespace stenor {

struct LightDictationCleanup {
  static std::string apply(std::string_view text);
};

}  // namespace stenor
