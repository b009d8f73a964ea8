#include "aurelo/tts/g2p/mandarin/mandarin_tone_sandhi.h"

#include <algorithm>
#include <optional>

namespace aurelo {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using WordRange = MandarinToneSandhiPOS::WordRange;

bool isBu4(const Syllable& syllable) { return syllable.base == "bu" && syllable.tone == 4; }
// A numeral the number reader wrote digit by digit, in a date or an ordinal
// keeps its first tone: 二零一一年 reads yī yī, 第一次 dì yī cì.
bool isYi1(const Syllable& syllable) {
  return syllable.base == "yi" && syllable.tone == 1 && syllable.role != Syllable::Role::numeral;
}

// 一's tone before a syllable of tone `next`; absent leaves it alone.
std::optional<int> yiToneBefore(int next) {
  if (next >= 1 && next <= 3) return 4;
  if (next == 4) return 2;
  return std::nullopt;
}

// Every maximal run of two or more third tones in [begin, end) keeps the
// third tone only on its last syllable.
void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  while (i < end) {
    if (syllables[i].tone != 3) {
      ++i;
      continue;
    }
    std::size_t runEnd = i;
    while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
    for (std::size_t j = i; j + 1 < runEnd; ++j) syllables[j].tone = 2;
    i = runEnd;
  }
}

// The part of `word` that lies inside a list of `count` syllables.
WordRange clipped(const WordRange& word, std::size_t count) {
  const std::size_t end = std::min(word.end, count);
  return {std::min(word.begin, end), end};
}

void applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                     const std::vector<std::string>& tags) {
  const std::size_t count = syllables.size();
  std::vector<std::optional<std::size_t>> wordOf(count);
  for (std::size_t w = 0; w < words.size(); ++w) {
    const WordRange range = clipped(words[w], count);
    for (std::size_t i = range.begin; i < range.end; ++i) wordOf[i] = w;
  }
  for (std::size_t j = 0; j + 1 < count; ++j) {
    Syllable& cur = syllables[j];
    const Syllable& next = syllables[j + 1];
    if (isBu4(cur) && next.tone == 4) {
      const bool aNotA = j > 0 && syllables[j - 1].base == next.base;
      if (!aNotA) cur.tone = 2;
    } else if (isYi1(cur)) {
      if (wordOf[j]) {
        const std::size_t w = *wordOf[j];
        const WordRange& range = words[w];
        const bool freeNumeral = range.end > range.begin && range.end - range.begin == 1 && w < tags.size() &&
                                 tags[w] == "m";
        if (freeNumeral) continue;
      }
      if (const auto tone = yiToneBefore(next.tone)) cur.tone = *tone;
    }
  }
}

void applyThirdToneSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words) {
  const std::size_t count = syllables.size();
  for (const WordRange& word : words) {
    const WordRange range = clipped(word, count);
    thirdToneRuns(syllables, range.begin, range.end);
  }
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    const WordRange first = clipped(words[w], count);
    const WordRange second = clipped(words[w + 1], count);
    if (first.begin == first.end || second.begin == second.end) continue;
    Syllable& last = syllables[first.end - 1];
    if (last.tone == 3 && syllables[second.begin].tone == 3) last.tone = 2;
  }
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
  if (syllables.size() < 2) return;
  for (std::size_t i = 0; i + 1 < syllables.size(); ++i) {
    Syllable& prev = syllables[i];
    const Syllable& next = syllables[i + 1];
    if (isBu4(prev) && next.tone == 4) {
      prev.tone = 2;
    } else if (isYi1(prev)) {
      if (const auto tone = yiToneBefore(next.tone)) prev.tone = *tone;
    }
  }
  thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
  if (syllables.size() < 2) return;
  applyBuYiSandhi(syllables, words, tags);
  applyThirdToneSandhi(syllables, words);
}

}  // namespace aurelo
