#pragma once
// MandarinErhua: folds a separate "er" syllable into the syllable before it
// as r-colouring (哪儿 as one r-coloured na). Stateless; safe from any thread.
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

namespace aurelo {

class MandarinErhua {
 public:
  MandarinErhua() = delete;

  // Pairs are examined from the end towards the start; an "er" after a
  // syllable that is neither empty nor "er" is removed and marks that
  // syllable r-coloured, keeping its tone.
  static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace aurelo
