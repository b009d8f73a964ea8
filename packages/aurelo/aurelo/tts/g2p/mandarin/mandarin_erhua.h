#pragma once
// MandarinErhua: folds the r-colouring suffix 儿 into the syllable before it
// (哪儿 as one r-coloured na). Only a syllable the pipeline marked as that
// suffix folds: an "er" of 二, 耳, 而, or of 儿 read as its own syllable
// (女儿), stays. Stateless; safe from any thread.
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

namespace aurelo {

class MandarinErhua {
 public:
  MandarinErhua() = delete;

  // Pairs are examined from the end towards the start; an "er" marked as
  // the suffix after a syllable that is neither empty nor "er" is removed and
  // marks that syllable r-coloured, keeping its tone.
  static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace aurelo
