#pragma once
// MandarinG2P: Mandarin text as the phoneme string of the Mandarin Kokoro
// voice: per syllable its bopomofo symbols and tone digit, the allowed
// punctuation, and other characters copied through. In order: numbers as
// hanzi numerals, punctuation and white-space clean-up, segmentation (custom
// lexicon, phrase dictionary, HMM words with per-character readings), the
// g2pW model's reading of polyphones outside phrases, then erhua merging,
// tone sandhi and bopomofo per group of syllables between two pieces of
// verbatim output. Where each syllable came from decides two rules: only the
// suffix 儿 folds into the syllable before it, and the numerals the number
// reader writes digit by digit, in dates and ordinals keep 一's first tone.
//
// A plain value, cheap to copy: copies share the immutable dictionary,
// segmenter and model. Calls share nothing mutable, so one instance may be
// used from several threads at once while `customLexicon` is not being
// replaced. phonemize() throws KokoroAneError::inputProcessingFailed.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_custom_lexicon.h"
#include "aurelo/tts/g2p/mandarin/mandarin_g2pw_model.h"
#include "aurelo/tts/g2p/mandarin/mandarin_jieba_hmm.h"
#include "aurelo/tts/g2p/mandarin/mandarin_number_normalizer.h"
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_dict.h"
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

namespace aurelo {

class MandarinG2P {
 public:
  struct Segment {
    enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
    Kind kind = Kind::literal;
    std::vector<std::string> pinyin;  // pinyin: dictionary spellings
    std::size_t hanziCount = 0;       // pinyin: characters covered
    // pinyin: the rule role of each reading; empty when all are plain words.
    std::vector<MandarinPinyinNormalizer::Syllable::Role> roles;
    std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables
    std::string text;  // punctuation, literal, bopomofoOverride

    bool operator==(const Segment&) const = default;
  };

  // A one-character pinyin segment whose character has several readings.
  struct PolyphoneTarget {
    std::size_t segmentIdx = 0;  // index in the segment list
    std::size_t charPos = 0;     // index in the normalised text's characters
    bool operator==(const PolyphoneTarget&) const = default;
  };

  struct SegmentResult {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;  // increasing charPos
  };

  // Without a segmenter every character of a run is its own word; without
  // the g2pW model a polyphone keeps its first dictionary reading.
  MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
              std::shared_ptr<const MandarinG2pwModel> g2pw);
  MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

  // Consulted before the dictionaries; replaced when the user installs one.
  MandarinCustomLexicon customLexicon;

  const MandarinPinyinDict& dict() const { return *dict_; }
  // Null without a segmenter.
  const MandarinJiebaHmm* jiebaHmm() const { return jiebaHmm_.get(); }
  const std::shared_ptr<const MandarinG2pwModel>& g2pw() const { return g2pw_; }

  std::string phonemize(std::string_view text) const;

  // True when any scalar is a CJK ideograph (unified, extensions,
  // compatibility) or U+3007.
  static bool looksLikeHanzi(std::string_view text);
  // Full-width punctuation as ASCII (corner brackets as curly quotes), each
  // run of white space as one space, trimmed at both ends.
  static std::string normalizeText(std::string_view text);
  // The same, carrying each byte's numeral mark along.
  static MandarinNumberNormalizer::MarkedText cleanUp(const MandarinNumberNormalizer::MarkedText& marked);
  // `numerals`: per character, whether the number reader wrote it as a
  // numeral that keeps 一's first tone (empty: none).
  SegmentResult segment(const std::vector<std::string>& chars, const std::vector<bool>& numerals = {}) const;

 private:
  std::shared_ptr<const MandarinPinyinDict> dict_;
  std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
  std::shared_ptr<const MandarinG2pwModel> g2pw_;
};

}  // namespace aurelo
