#include "aurelo/tts/g2p/mandarin/mandarin_erhua.h"

#include <cstddef>

namespace aurelo {

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
  if (syllables.size() < 2) return;
  // `later` is the index of the pair's later syllable; after a merge the
  // merged syllable becomes the later one of the next pair.
  std::size_t later = syllables.size() - 1;
  while (later >= 1) {
    MandarinPinyinNormalizer::Syllable& earlier = syllables[later - 1];
    const MandarinPinyinNormalizer::Syllable& er = syllables[later];
    const bool merges = er.base == "er" && er.role == MandarinPinyinNormalizer::Syllable::Role::erSuffix &&
                        !earlier.base.empty() && earlier.base != "er";
    if (merges) {
      earlier.erhua = true;
      syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(later));
    }
    --later;
  }
}

}  // namespace aurelo
