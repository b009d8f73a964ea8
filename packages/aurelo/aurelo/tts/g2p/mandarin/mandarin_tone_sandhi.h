#pragma once
// Tone changes of Mandarin speech on parsed syllables, in place: 不 before a
// fourth tone, 一 before the other tones, and runs of third tones.
// MandarinToneSandhi reads the bare syllable sequence; MandarinToneSandhiPOS
// also knows word boundaries and part-of-speech tags. Both are stateless and
// safe from any thread; neither fails.
#include <cstddef>
#include <string>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

namespace aurelo {

class MandarinToneSandhi {
 public:
  MandarinToneSandhi() = delete;

  // Every "bu" with tone 4 counts as 不 and every "yi" with tone 1 as 一,
  // except a "yi" whose role is numeral.
  static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

class MandarinToneSandhiPOS {
 public:
  MandarinToneSandhiPOS() = delete;

  // A word's syllables: indices begin up to (not including) end.
  struct WordRange {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // `words` in text order with one tag per word ("m" for a numeral). Indices
  // outside the syllable list are ignored, a range whose end is before its
  // begin is empty, and a word without a tag has none.
  static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                    const std::vector<std::string>& tags);
};

}  // namespace aurelo
