#include "aurelo/tts/g2p/mandarin/mandarin_g2p.h"

#include <algorithm>
#include <map>
#include <utility>

#include "aurelo/download/download_error.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/g2p/mandarin/mandarin_bopomofo_map.h"
#include "aurelo/tts/g2p/mandarin/mandarin_erhua.h"
#include "aurelo/tts/g2p/mandarin/mandarin_number_normalizer.h"
#include "aurelo/tts/g2p/mandarin/mandarin_polyphone_catalog.h"
#include "aurelo/tts/g2p/mandarin/mandarin_tone_sandhi.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"

namespace aurelo {
namespace {

using Segment = MandarinG2P::Segment;
using Syllable = MandarinPinyinNormalizer::Syllable;

const AppLogger& logger() {
  static const AppLogger instance("MandarinG2P");
  return instance;
}

char32_t firstScalar(std::string_view character) {
  const std::vector<char32_t> scalars = foundation::unicodeScalars(character);
  return scalars.empty() ? 0 : scalars.front();
}

Segment textSegment(Segment::Kind kind, std::string text) {
  Segment segment;
  segment.kind = kind;
  segment.text = std::move(text);
  return segment;
}

Segment pinyinSegment(std::vector<std::string> pinyin, std::size_t hanziCount) {
  Segment segment;
  segment.kind = Segment::Kind::pinyin;
  segment.pinyin = std::move(pinyin);
  segment.hanziCount = hanziCount;
  return segment;
}

Segment syllablesSegment(std::vector<Syllable> syllables) {
  Segment segment;
  segment.kind = Segment::Kind::syllables;
  segment.syllables = std::move(syllables);
  return segment;
}

std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) out += chars[i];
  return out;
}

// A custom-lexicon entry's tokens as segments: consecutive pinyin tokens form
// one syllable group, consecutive bopomofo tokens one verbatim string.
void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, std::vector<Segment>& segments) {
  std::vector<Syllable> pending;
  std::string bopomofo;
  for (const MandarinCustomLexicon::Token& token : tokens) {
    if (token.kind == MandarinCustomLexicon::Token::Kind::bopomofo) {
      if (!pending.empty()) segments.push_back(syllablesSegment(std::move(pending)));
      pending.clear();
      bopomofo += token.bopomofo;
    } else {
      if (!bopomofo.empty()) segments.push_back(textSegment(Segment::Kind::literal, std::move(bopomofo)));
      bopomofo.clear();
      pending.push_back(token.syllable);
    }
  }
  if (!pending.empty()) segments.push_back(syllablesSegment(std::move(pending)));
  if (!bopomofo.empty()) segments.push_back(textSegment(Segment::Kind::literal, std::move(bopomofo)));
}

// The segmentation pass's working values: the segment list being built, the
// literal buffer and the run of hanzi waiting for word segmentation.
class Segmenter {
 public:
  Segmenter(const MandarinG2P& g2p, const std::vector<std::string>& chars) : g2p_(g2p), chars_(chars) {}

  MandarinG2P::SegmentResult run() {
    const std::size_t phraseLimit = std::max<std::size_t>(g2p_.dict().maxPhraseCharCount(), 2);
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    std::size_t position = 0;
    while (position < chars_.size()) {
      const std::string& character = chars_[position];
      if (punctuation.contains(character)) {
        flushHanziRun();
        flushLiteral();
        result_.segments.push_back(textSegment(Segment::Kind::punctuation, character));
        ++position;
        continue;
      }
      if (firstScalar(character) < 0x80) {
        flushHanziRun();
        literal_ += character;
        ++position;
        continue;
      }
      if (const auto match = g2p_.customLexicon.longestMatch(chars_, position)) {
        flushHanziRun();
        flushLiteral();
        emitLexiconHit(*match->tokens, result_.segments);
        position += match->length;
        continue;
      }
      if (matchPhrase(position, phraseLimit)) continue;
      if (run_.empty()) runStart_ = position;
      run_.push_back(character);
      ++position;
    }
    flushHanziRun();
    flushLiteral();
    return std::move(result_);
  }

 private:
  // The longest phrase of two or more characters at `position`; advances past it.
  bool matchPhrase(std::size_t& position, std::size_t phraseLimit) {
    const std::size_t remaining = chars_.size() - position;
    if (remaining < 2) return false;
    for (std::size_t length = std::min(remaining, phraseLimit); length >= 2; --length) {
      const std::vector<std::string>* readings = g2p_.dict().phrase(joined(chars_, position, length));
      if (!readings) continue;
      flushHanziRun();
      flushLiteral();
      result_.segments.push_back(pinyinSegment(*readings, length));
      position += length;
      return true;
    }
    return false;
  }

  void flushLiteral() {
    if (literal_.empty()) return;
    result_.segments.push_back(textSegment(Segment::Kind::literal, literal_));
    literal_.clear();
  }

  void flushHanziRun() {
    if (run_.empty()) return;
    flushLiteral();
    std::vector<std::string> words;
    if (g2p_.jiebaHmm()) {
      words = g2p_.jiebaHmm()->segment(joined(run_, 0, run_.size()));
    } else {
      words = run_;
    }
    std::size_t offset = 0;
    for (const std::string& word : words) {
      const std::vector<std::string> wordChars = ttstext::characters(word);
      const std::size_t n = wordChars.size();
      const std::vector<std::string>* phrase = n > 1 ? g2p_.dict().phrase(word) : nullptr;
      if (phrase) {
        result_.segments.push_back(pinyinSegment(*phrase, n));
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const std::vector<std::string>* readings = g2p_.dict().single(firstScalar(wordChars[j]));
          if (readings && !readings->empty()) {
            if (readings->size() >= 2) result_.targets.push_back({result_.segments.size(), runStart_ + offset + j});
            result_.segments.push_back(pinyinSegment({readings->front()}, 1));
          } else {
            literal_ += wordChars[j];
            flushLiteral();
          }
        }
      }
      offset += n;
    }
    run_.clear();
  }

  const MandarinG2P& g2p_;
  const std::vector<std::string>& chars_;
  MandarinG2P::SegmentResult result_;
  std::string literal_;
  std::vector<std::string> run_;
  std::size_t runStart_ = 0;
};

// Erhua, sandhi and bopomofo for one group of syllables, appended to `out`.
void flushPending(std::vector<Syllable>& pending, std::string& out) {
  if (pending.empty()) return;
  MandarinErhua::merge(pending);
  MandarinToneSandhi::apply(pending);
  for (const Syllable& syllable : pending) {
    if (const auto symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
      out += *symbols;
    } else {
      logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base + std::to_string(syllable.tone) +
                       "'");
    }
  }
  pending.clear();
}

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : customLexicon(MandarinCustomLexicon::empty()),
      dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)), dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
  for (const char32_t scalar : foundation::unicodeScalars(text)) {
    if ((scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
        (scalar >= 0xF900 && scalar <= 0xFAFF) || (scalar >= 0x20000 && scalar <= 0x2FA1F) ||
        (scalar >= 0x30000 && scalar <= 0x3134F) || scalar == 0x3007) {
      return true;
    }
  }
  return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
  static const std::map<std::string, std::string, std::less<>> replacements = {
      {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
      {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "“"}, {"『", "“"}, {"」", "”"}, {"』", "”"},
  };
  std::string out;
  out.reserve(text.size());
  bool inWhitespace = false;
  for (const std::string& character : ttstext::characters(text)) {
    if (ttstext::isWhitespace(character)) {
      if (!inWhitespace && !out.empty()) out += ' ';
      inWhitespace = true;
      continue;
    }
    inWhitespace = false;
    const auto replacement = replacements.find(character);
    out += replacement == replacements.end() ? character : replacement->second;
  }
  return foundation::trimmingWhitespaceAndNewlines(out);
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
  return Segmenter(*this, chars).run();
}

std::string MandarinG2P::phonemize(std::string_view text) const {
  const std::string cleaned = normalizeText(MandarinNumberNormalizer::normalize(text));
  if (cleaned.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  const std::vector<std::string> chars = ttstext::characters(cleaned);
  SegmentResult result = segment(chars);
  if (g2pw_ && !result.targets.empty()) {
    std::vector<long> positions;
    positions.reserve(result.targets.size());
    for (const PolyphoneTarget& target : result.targets) positions.push_back(static_cast<long>(target.charPos));
    try {
      const std::map<long, std::string> labels = g2pw_->disambiguate(chars, positions);
      for (const PolyphoneTarget& target : result.targets) {
        const auto label = labels.find(static_cast<long>(target.charPos));
        if (label == labels.end()) continue;
        result.segments[target.segmentIdx] =
            textSegment(Segment::Kind::bopomofoOverride, MandarinPolyphoneCatalog::toneDigitForm(label->second));
      }
    } catch (const std::exception& error) {
      logger().warning("g2pW disambiguation failed (" + describe(error) + ") — falling back to dict pick");
    }
  }

  std::string out;
  std::vector<Syllable> pending;
  for (const Segment& segment : result.segments) {
    switch (segment.kind) {
      case Segment::Kind::pinyin:
        for (const std::string& pinyin : segment.pinyin) pending.push_back(MandarinPinyinNormalizer::normalize(pinyin));
        break;
      case Segment::Kind::syllables:
        pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end());
        break;
      case Segment::Kind::punctuation:
      case Segment::Kind::literal:
      case Segment::Kind::bopomofoOverride:
        flushPending(pending, out);
        out += segment.text;
        break;
    }
  }
  flushPending(pending, out);
  if (out.empty()) {
    throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
  }
  return out;
}

}  // namespace aurelo
