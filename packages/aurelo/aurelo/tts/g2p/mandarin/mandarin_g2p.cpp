/*
 * Turns Chinese text into the phoneme string for the synthesiser. phonemize normalises numbers and
 * punctuation, Segmenter cuts the characters into pinyin, syllable, literal and punctuation
 * segments, an optional model settles characters with several readings, and the syllables are then
 * encoded in groups. Numeral marks travel beside the text, first per byte and then per character,
 * and end up as syllable roles for the erhua and sandhi steps. Segment order is output order, and
 * model targets refer to segments by index, so the list must not be reordered between the two
 * passes.
 */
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

// An empty character gives 0, which callers see as an ASCII value or as a code point to look up.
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

// The character count is kept beside the readings because the two can differ; withRoles assigns
// roles only when they agree.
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
// `roles` gives the role of each token (empty: all plain words).
void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, const std::vector<Syllable::Role>& roles,
                    std::vector<Segment>& segments) {
  std::vector<Syllable> pending;
  std::string bopomofo;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const MandarinCustomLexicon::Token& token = tokens[k];
    if (token.kind == MandarinCustomLexicon::Token::Kind::bopomofo) {
      // Each change of token kind first emits what the other kind has gathered, which keeps the
      // entry's order. For @ㄔㄨㄥ2 qing4 this gives a literal segment and then a syllable group of
      // one.
      if (!pending.empty()) segments.push_back(syllablesSegment(std::move(pending)));
      pending.clear();
      bopomofo += token.bopomofo;
    } else {
      if (!bopomofo.empty()) segments.push_back(textSegment(Segment::Kind::literal, std::move(bopomofo)));
      bopomofo.clear();
      pending.push_back(token.syllable);
      if (k < roles.size()) pending.back().role = roles[k];
    }
  }
  // At most one of the two buffers holds anything here, since filling one empties the other, so
  // the order of these two lines does not affect the output.
  if (!pending.empty()) segments.push_back(syllablesSegment(std::move(pending)));
  if (!bopomofo.empty()) segments.push_back(textSegment(Segment::Kind::literal, std::move(bopomofo)));
}

// The segmentation pass's working values: the segment list being built, the
// literal buffer and the run of hanzi waiting for word segmentation.
class Segmenter {
 public:
  Segmenter(const MandarinG2P& g2p, const std::vector<std::string>& chars, const std::vector<bool>& numerals)
      : g2p_(g2p), chars_(chars), numerals_(numerals) {}

  // Walks the characters once from left to right and offers each to the rules in a fixed order:
  // punctuation, ASCII, custom lexicon, dictionary phrase, and last the run of leftover
  // characters. A literal that is waiting always precedes a run that is waiting, because ASCII
  // input flushes the run before it adds to the literal.
  MandarinG2P::SegmentResult run() {
    // The limit is at least 2, the shortest length matchPhrase looks up.
    const std::size_t phraseLimit = std::max<std::size_t>(g2p_.dict().maxPhraseCharCount(), 2);
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    std::size_t position = 0;
    while (position < chars_.size()) {
      const std::string& character = chars_[position];
      // This test must precede the ASCII one, because "," and the blank are ASCII too and would
      // otherwise disappear into a literal instead of becoming segments of their own.
      if (punctuation.contains(character)) {
        flushHanziRun();
        flushLiteral();
        result_.segments.push_back(textSegment(Segment::Kind::punctuation, character));
        ++position;
        continue;
      }
      if (firstScalar(character) < 0x80) {
        // Only the run is flushed. The literal stays open, so neighbouring ASCII characters
        // collect in one segment.
        flushHanziRun();
        literal_ += character;
        ++position;
        continue;
      }
      // The lexicon is asked before the dictionary, so a user's entry wins over a phrase that
      // starts at the same character, even a longer one.
      if (const auto match = g2p_.customLexicon.longestMatch(chars_, position)) {
        flushHanziRun();
        flushLiteral();
        emitLexiconHit(*match->tokens, lexiconRoles(*match->tokens, position, match->length), result_.segments);
        position += match->length;
        continue;
      }
      // matchPhrase has already moved the position past the phrase when it returns true.
      if (matchPhrase(position, phraseLimit)) continue;
      // Words found later in the run know only their offset within it; this start turns the offset
      // back into an index into chars_ for roles and model targets.
      if (run_.empty()) runStart_ = position;
      run_.push_back(character);
      ++position;
    }
    flushHanziRun();
    flushLiteral();
    // The result is moved out, so a Segmenter serves for one run.
    return std::move(result_);
  }

 private:
  // The longest phrase of two or more characters at `position`; advances past it.
  bool matchPhrase(std::size_t& position, std::size_t phraseLimit) {
    const std::size_t remaining = chars_.size() - position;
    // With fewer than two characters left no phrase can fit, and a single character is left for
    // the run.
    if (remaining < 2) return false;
    // Longest first, so a phrase is never cut short by a shorter one with the same start.
    for (std::size_t length = std::min(remaining, phraseLimit); length >= 2; --length) {
      const std::vector<std::string>* readings = g2p_.dict().phrase(joined(chars_, position, length));
      if (!readings) continue;
      flushHanziRun();
      flushLiteral();
      result_.segments.push_back(withRoles(pinyinSegment(*readings, length), position, Source::phrase));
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

  // Splits the waiting run into words and reads each as a phrase if the dictionary has it, else
  // character by character. The literal goes out first because it stands before the run in the
  // text.
  void flushHanziRun() {
    if (run_.empty()) return;
    flushLiteral();
    std::vector<std::string> words;
    if (g2p_.jiebaHmm()) {
      words = g2p_.jiebaHmm()->segment(joined(run_, 0, run_.size()));
    } else {
      // Without a segmenter each character is its own word, so the phrase lookup below is skipped
      // and every one is read singly.
      words = run_;
    }
    std::size_t offset = 0;
    for (const std::string& word : words) {
      const std::vector<std::string> wordChars = ttstext::characters(word);
      const std::size_t n = wordChars.size();
      const std::vector<std::string>* phrase = n > 1 ? g2p_.dict().phrase(word) : nullptr;
      if (phrase) {
        result_.segments.push_back(withRoles(pinyinSegment(*phrase, n), runStart_ + offset, Source::phrase));
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const std::vector<std::string>* readings = g2p_.dict().single(firstScalar(wordChars[j]));
          if (readings && !readings->empty()) {
            // The index is taken before the push and so names the segment about to be added. Only
            // characters with two or more readings become targets; the first reading serves until
            // the model replaces it.
            if (readings->size() >= 2) result_.targets.push_back({result_.segments.size(), runStart_ + offset + j});
            result_.segments.push_back(
                withRoles(pinyinSegment({readings->front()}, 1), runStart_ + offset + j, Source::character));
          } else {
            // A character without a reading is copied as it is, and flushed at once so that it
            // stays ahead of the segments that follow.
            literal_ += wordChars[j];
            flushLiteral();
          }
        }
      }
      // The offset advances by characters, which relies on the words together giving back the run
      // in order.
      offset += n;
    }
    run_.clear();
  }

  enum class Source { character, phrase };

  // The role of the syllable `syllable` read for the character at `at`:
  // a marked numeral; 儿 as the r-colouring suffix when read on its own, or
  // when a phrase reads it in the neutral tone (女儿 gives it a syllable of
  // its own); else a plain word.
  Syllable::Role roleAt(std::size_t at, const Syllable& syllable, Source source) const {
    // The numeral mark is tested first and so outranks the suffix rule; the size check allows for
    // an empty mark list. MandarinErhua folds only syllables whose role is erSuffix, so this
    // choice decides whether 儿 is merged into its neighbour.
    if (at < numerals_.size() && numerals_[at]) return Syllable::Role::numeral;
    const bool suffix = chars_[at] == "儿" && syllable.base == "er" && (source == Source::character || syllable.tone == 5);
    return suffix ? Syllable::Role::erSuffix : Syllable::Role::word;
  }

  // One role per reading, when the readings match the characters one to one
  // and any is not a plain word.
  Segment withRoles(Segment segment, std::size_t start, Source source) const {
    // With unequal counts there is no telling which reading belongs to which character, so the
    // segment is left without roles.
    if (segment.pinyin.size() != segment.hanziCount) return segment;
    std::vector<Syllable::Role> roles;
    for (std::size_t k = 0; k < segment.pinyin.size(); ++k) {
      // Only 儿's reading decides its role; the others need not be read twice.
      const bool er = chars_[start + k] == "儿";
      roles.push_back(roleAt(start + k, er ? MandarinPinyinNormalizer::normalize(segment.pinyin[k]) : Syllable{}, source));
    }
    if (std::any_of(roles.begin(), roles.end(), [](Syllable::Role role) { return role != Syllable::Role::word; }))
      segment.roles = std::move(roles);
    return segment;
  }

  // A lexicon entry's tokens read like a phrase's, when one token stands for
  // each character.
  std::vector<Syllable::Role> lexiconRoles(const std::vector<MandarinCustomLexicon::Token>& tokens, std::size_t start,
                                           std::size_t length) const {
    std::vector<Syllable::Role> roles;
    // The same one-to-one rule holds for lexicon tokens: one verbatim token that covers two
    // characters leaves the role list empty, and emitLexiconHit then sets no roles.
    if (tokens.size() != length) return roles;
    for (std::size_t k = 0; k < tokens.size(); ++k)
      roles.push_back(tokens[k].kind == MandarinCustomLexicon::Token::Kind::syllable
                          ? roleAt(start + k, tokens[k].syllable, Source::phrase)
                          : Syllable::Role::word);
    return roles;
  }

  // Held by reference, so the converter, the characters and the marks must outlive the Segmenter;
  // segment uses it within a single expression.
  const MandarinG2P& g2p_;
  const std::vector<std::string>& chars_;
  const std::vector<bool>& numerals_;  // per character; empty: none
  MandarinG2P::SegmentResult result_;
  std::string literal_;
  std::vector<std::string> run_;
  std::size_t runStart_ = 0;
};

// Erhua, sandhi and bopomofo for one group of syllables, appended to `out`.
void flushPending(std::vector<Syllable>& pending, std::string& out) {
  if (pending.empty()) return;
  // Folding comes first: it removes the suffix syllables, so that sandhi works on the syllables
  // that will be spoken as neighbours. Both change the group in place.
  MandarinErhua::merge(pending);
  MandarinToneSandhi::apply(pending);
  for (const Syllable& syllable : pending) {
    if (const auto symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
      out += *symbols;
    } else {
      // An unencodable syllable costs only itself; the rest of its group is still written.
      logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base + std::to_string(syllable.tone) +
                       "'");
    }
  }
  pending.clear();
}

}  // namespace

// A converter built without a segmenter or a model still works: a null segmenter makes the run
// split into single characters, and a null model keeps the dictionary's first reading.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : customLexicon(MandarinCustomLexicon::empty()),
      dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)), dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
  // One matching scalar is enough, so mixed text counts and empty text does not. The ranges are
  // CJK ideograph blocks, and U+3007 is 〇, which lies outside them.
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
  // The marks are placeholders, thrown away with the rest of the result; this goes through cleanUp
  // so that both callers share one set of punctuation rules.
  return cleanUp({std::string(text), std::vector<bool>(text.size(), false)}).text;
}

MandarinNumberNormalizer::MarkedText MandarinG2P::cleanUp(const MandarinNumberNormalizer::MarkedText& marked) {
  // Every replacement value is in allowedPunctuation, so the segmenter later recognises it as
  // punctuation and not as a literal or a hanzi.
  static const std::map<std::string, std::string, std::less<>> replacements = {
      {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
      {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "“"}, {"『", "“"}, {"」", "”"}, {"』", "”"},
  };
  MandarinNumberNormalizer::MarkedText out;
  out.text.reserve(marked.text.size());
  // Text and marks grow together, one mark per output byte. Input offsets cannot be reused,
  // because "，" takes three bytes and its replacement only one.
  const auto add = [&](std::string_view piece, bool mark) {
    out.text += piece;
    out.numeral.insert(out.numeral.end(), piece.size(), mark);
  };
  bool inWhitespace = false;
  std::size_t at = 0;  // byte offset of the character in the input
  for (const std::string& character : ttstext::characters(marked.text)) {
    // The mark on a character's first byte speaks for the whole character.
    const bool mark = at < marked.numeral.size() && marked.numeral[at];
    at += character.size();
    if (ttstext::isWhitespace(character)) {
      // A run of white space becomes one blank, and one at the start is dropped because nothing
      // has been written yet.
      if (!inWhitespace && !out.text.empty()) add(" ", false);
      inWhitespace = true;
      continue;
    }
    inWhitespace = false;
    const auto replacement = replacements.find(character);
    add(replacement == replacements.end() ? character : replacement->second, mark);
  }
  // Only the blank written last can be left at an end.
  const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(out.text);
  // Trimming shortens the text, so the marks are cut to the same byte range; otherwise the two
  // lengths would disagree.
  const std::size_t start = trimmed.empty() ? 0 : out.text.find(trimmed);
  return {trimmed, std::vector<bool>(out.numeral.begin() + std::ptrdiff_t(start),
                                     out.numeral.begin() + std::ptrdiff_t(start + trimmed.size()))};
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars,
                                                const std::vector<bool>& numerals) const {
  return Segmenter(*this, chars, numerals).run();
}

std::string MandarinG2P::phonemize(std::string_view text) const {
  const auto cleaned = cleanUp(MandarinNumberNormalizer::normalizeMarked(text));
  // Input that is empty or only white space ends here, before any segmentation.
  if (cleaned.text.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  const std::vector<std::string> chars = ttstext::characters(cleaned.text);
  std::vector<bool> numerals;
  numerals.reserve(chars.size());
  std::size_t at = 0;
  for (const std::string& character : chars) {
    // Marks are per byte in the cleaned text but per character for the segmenter. Reading the mark
    // at each character's first byte converts them, and moving on by its size keeps the offset in
    // step.
    numerals.push_back(cleaned.numeral[at]);
    at += character.size();
  }
  SegmentResult result = segment(chars, numerals);
  // The model is consulted only if some character has a choice of readings. It receives all the
  // characters as context and the positions of the doubtful ones.
  if (g2pw_ && !result.targets.empty()) {
    std::vector<long> positions;
    positions.reserve(result.targets.size());
    for (const PolyphoneTarget& target : result.targets) positions.push_back(static_cast<long>(target.charPos));
    try {
      const std::map<long, std::string> labels = g2pw_->disambiguate(chars, positions);
      for (const PolyphoneTarget& target : result.targets) {
        const auto label = labels.find(static_cast<long>(target.charPos));
        // A position without a label keeps the reading picked from the dictionary.
        if (label == labels.end()) continue;
        // The segment is replaced in its slot, so the indices held by the other targets stay
        // right. Its text is later copied out verbatim instead of passing through encode.
        result.segments[target.segmentIdx] =
            textSegment(Segment::Kind::bopomofoOverride, MandarinPolyphoneCatalog::toneDigitForm(label->second));
      }
    } catch (const std::exception& error) {
      // A failing model must not cost the user the whole sentence. Replacements made before the
      // failure stay, and the remaining targets keep their first reading.
      logger().warning("g2pW disambiguation failed (" + describe(error) + ") — falling back to dict pick");
    }
  }

  std::string out;
  // Syllables gather across pinyin and syllable segments until some other kind ends the group, so
  // erhua and sandhi can act across word borders but not across punctuation or a literal.
  std::vector<Syllable> pending;
  for (const Segment& segment : result.segments) {
    switch (segment.kind) {
      case Segment::Kind::pinyin:
        for (std::size_t k = 0; k < segment.pinyin.size(); ++k) {
          pending.push_back(MandarinPinyinNormalizer::normalize(segment.pinyin[k]));
          // An empty role list leaves the role as normalize set it.
          if (k < segment.roles.size()) pending.back().role = segment.roles[k];
        }
        break;
      case Segment::Kind::syllables:
        pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end());
        break;
      case Segment::Kind::punctuation:
      case Segment::Kind::literal:
      case Segment::Kind::bopomofoOverride:
        // The group must be written before the segment's own text, or its syllables would land
        // after it in the output.
        flushPending(pending, out);
        out += segment.text;
        break;
    }
  }
  // Text that ends in a syllable has no closing segment, so the last group is written here.
  flushPending(pending, out);
  // Reached, for example, when every syllable was dropped as unencodable. The message quotes the
  // caller's text, not the cleaned form.
  if (out.empty()) {
    throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + ttstext::inputExcerpt(text) + "'");
  }
  return out;
}

}  // namespace aurelo
