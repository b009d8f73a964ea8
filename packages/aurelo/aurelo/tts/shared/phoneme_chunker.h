#pragma once
// PhonemeChunker: cuts a phoneme string into pieces of at most a given
// number of characters (grapheme clusters), cutting after the right-most
// white space or boundary mark of each window so that pieces end at word or
// phrase boundaries; a window without one is cut hard. Pure; any thread.

#include <set>
#include <string>
#include <vector>

namespace aurelo {

struct PhonemeChunker {
  // , . ; : ! ? … —
  static const std::set<std::string> defaultBoundaryPunctuation;

  // Non-empty pieces without white space at either end, each of at most
  // `maxLength` characters. REQUIRES: maxLength >= 1 (a smaller limit is
  // treated as 1).
  static std::vector<std::string> chunk(const std::string& text, long maxLength,
                                        const std::set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation);
};

}  // namespace aurelo
