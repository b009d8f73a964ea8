// Text preparation: cutting text into chunks that fit the token budget,
// cleaning each chunk up, embedding its tokens and the small tensors that
// start a generation step.

#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

using foundation::trimmingWhitespace;
using foundation::trimmingWhitespaceAndNewlines;


// Entries are lowercase and lack their final full stop, because splitSentences lowercases the word
// and drops its closing "." before the lookup. Every language other than french24L uses this set,
// so a German "Nr." still ends a sentence.
const std::set<std::string>& englishAbbreviations() {
  static const std::set<std::string> set = {
      "dr",   "mr",  "mrs",  "ms",     "prof", "sr",  "jr",  "st",  "vs",   "etc", "inc",  "ltd",
      "co",   "corp", "dept", "univ",  "govt", "approx", "avg", "est", "gen", "gov", "hon",  "sgt",
      "cpl",  "pvt", "capt", "lt",     "col",  "maj", "cmdr", "adm", "rev",  "sen", "rep"};
  return set;
}

const std::set<std::string>& frenchAbbreviations() {
  static const std::set<std::string> set = {
      "m",   "mm",   "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
      "mes", "st",   "ste", "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
      "pp",  "vol",  "chap", "tome", "fig", "av",    "bd",   "bld",   "rte", "no",  "nos"};
  return set;
}

// Runs both when text is chunked and when a chunk is normalized; a second pass changes nothing,
// since no replacement yields a character that is itself replaced. The French no-break spaces must
// become plain spaces because the word splitting here cuts at ' ' only.
std::string replaceTypography(std::string_view text, PocketTtsLanguage language) {
  using ttstext::replacingAll;
  std::string out = replacingAll(text, "\u2018", "'");
  out = replacingAll(out, "\u2019", "'");
  out = replacingAll(out, "\u201C", "\"");
  out = replacingAll(out, "\u201D", "\"");
  if (language == PocketTtsLanguage::french24L) {
    out = replacingAll(out, "\u00AB", "\"");
    out = replacingAll(out, "\u00BB", "\"");
    out = replacingAll(out, "\u00A0", " ");
    out = replacingAll(out, "\u202F", " ");
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Gives 0 for empty input, so character tests can take the result without a check of their own.
UChar32 firstScalar(std::string_view character) {
  icu::UnicodeString text = ttstext::toUnicode(character);
  return text.isEmpty() ? 0 : text.char32At(0);
}

bool isTerminator(std::string_view c) { return c == "." || c == "!" || c == "?"; }

// Pieces that are only whitespace vanish here, which is why the splitters can return an empty list
// for blank text.
void keepTrimmed(std::vector<std::string>& into, std::string_view piece) {
  std::string trimmed = trimmingWhitespace(piece);
  if (!trimmed.empty()) into.push_back(std::move(trimmed));
}

// Whether `piece`, as its chunk's spoken text, leaves the first step a
// position beside the voice. A piece may open its sentence or continue
// one, which normalizes it differently, so both forms must fit.
bool fitsBesideVoice(std::string_view piece, const SentencePieceTokenizer& tokenizer,
                     const PocketTtsSynthesizer::VoiceRoom& room) {
  // Neither form can stand in for the other. The opening form may gain eight spaces and a full
  // stop, while the mid-sentence form keeps trailing commas that the opening form strips.
  for (const bool isMidSentence : {false, true}) {
    const auto spoken = PocketTtsSynthesizer::normalizeText(piece, isMidSentence, room.language);
    if (PocketTtsSynthesizer::tokenCount(spoken.text, tokenizer) > room.tokens) return false;
  }
  return true;
}

}  // namespace

// Callers count the whole joined text instead of adding up the counts of its parts, because a
// tokenizer may merge pieces across a joint or add a leading marker to each text.
int PocketTtsSynthesizer::tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
  return text.empty() ? 0 : static_cast<int>(tokenizer.encode(text).size());
}

// One cache position is held back for the first step. The subtraction stays in 64 bits and is
// clamped before narrowing, so a voice that fills the cache gives a room of 0, in which no text
// that costs a token fits.
PocketTtsSynthesizer::VoiceRoom PocketTtsSynthesizer::voiceRoom(int64_t position, PocketTtsLanguage language) {
  const int64_t tokens = PocketTtsConstants::kvCacheMaxLen - 1 - position;
  return {.tokens = static_cast<int>(std::max<int64_t>(tokens, 0)), .language = language};
}

// Works in two passes: first cut the text into sentences, and oversized sentences into pieces,
// then greedily merge neighbours back up to maxTokens. The budget is a target and not a hard
// limit, since a single word or character may exceed it. `room` is handed down to decide when a
// long word must be cut; without it words stay whole.
std::vector<PocketTtsSynthesizer::TextChunk> PocketTtsSynthesizer::chunkTextWithMetadata(
    std::string_view input, const SentencePieceTokenizer& tokenizer, int maxTokens, PocketTtsLanguage language,
    std::optional<VoiceRoom> room) {
  std::string text = replaceTypography(trimmingWhitespaceAndNewlines(input), language);
  // Blank input also leaves here, as one empty chunk, when maxTokens is 0 or more.
  if (tokenCount(text, tokenizer) <= maxTokens) return {{text, false}};

  std::vector<TextChunk> emitted;
  for (const std::string& sentence : splitSentences(text, language)) {
    if (tokenCount(sentence, tokenizer) > maxTokens) {
      std::vector<std::string> pieces = splitOversizedSentence(sentence, tokenizer, maxTokens, room);
      // Only the first piece opens the sentence. With a budget of 7, "aaaa, bbbb, cccc." gives
      // "aaaa," as false, then "bbbb," and "cccc." as true.
      for (std::size_t i = 0; i < pieces.size(); ++i) emitted.push_back({pieces[i], i > 0});
    } else {
      emitted.push_back({sentence, false});
    }
  }

  std::vector<TextChunk> closed;
  if (!emitted.empty()) {
    TextChunk current = emitted.front();
    for (std::size_t i = 1; i < emitted.size(); ++i) {
      const TextChunk& next = emitted[i];
      // A chunk carries one flag for its whole text, and normalizeText acts on it, so pieces with
      // different flags must not be merged. The tail of a cut sentence therefore stays apart from
      // the next sentence even where both would fit the budget.
      if (next.isMidSentence != current.isMidSentence) {
        closed.push_back(std::move(current));
        current = next;
        continue;
      }
      std::string joinedText = current.text + " " + next.text;
      if (tokenCount(joinedText, tokenizer) <= maxTokens) {
        current.text = std::move(joinedText);
      } else {
        closed.push_back(std::move(current));
        current = next;
      }
    }
    closed.push_back(std::move(current));
  }
  // Keeps the result at one chunk or more even when sentence splitting yields nothing.
  if (closed.empty()) closed.push_back({text, false});
  return closed;
}

// Walks user-perceived characters and closes a sentence at each terminator. "!" and "?" end one
// unconditionally, so "Wait!?" gives "Wait!" and "?"; a full stop must first pass the three tests
// below. The terminator stays with its sentence, and whitespace around sentences is dropped.
std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, PocketTtsLanguage language) {
  const auto& abbreviations =
      language == PocketTtsLanguage::french24L ? frenchAbbreviations() : englishAbbreviations();
  std::vector<std::string> characters = ttstext::characters(text);
  std::vector<std::string> sentences;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& c = characters[i];
    current += c;
    if (!isTerminator(c)) continue;
    bool ends = true;
    if (c == ".") {
      // `current` already ends in the full stop being judged, so the last character is removed to
      // get at the word before it. For "Dr." the body is "Dr", which lowercases to "dr" and is
      // found in the English set, so the sentence goes on.
      std::vector<std::string> before = ttstext::characters(trimmingWhitespace(current));
      if (!before.empty()) before.pop_back();
      std::string body;
      for (const auto& character : before) body += character;
      std::vector<std::string> pieces = ttstext::splitDroppingEmpty(body, ' ');
      std::string word = pieces.empty() ? body : pieces.back();
      icu::UnicodeString lower = ttstext::toUnicode(word);
      // The root locale keeps the lookup independent of the device's language; Turkish rules, for
      // instance, would lowercase "I" to a dotless letter.
      lower.toLower(icu::Locale::getRoot());
      std::vector<std::string> wordCharacters = ttstext::characters(word);
      bool abbreviation = abbreviations.count(ttstext::toUTF8(lower)) > 0;
      // A single capital counts as an initial, so "J. Smith left." stays whole. This also keeps
      // "M. Weber" together in languages whose set has no "m".
      bool initial = wordCharacters.size() == 1 && u_isUUppercase(firstScalar(wordCharacters[0]));
      // Only a number directly after the full stop counts: "3.50" is kept whole, while in "Nr. 5"
      // a space follows and the test fails.
      bool decimal = i + 1 < characters.size() && ttstext::isNumber(characters[i + 1]);
      ends = !(abbreviation || initial || decimal);
    }
    if (ends) {
      keepTrimmed(sentences, current);
      current.clear();
    }
  }
  // Text after the last terminator still counts as a sentence, so nothing spoken is lost when the
  // closing punctuation is absent.
  keepTrimmed(sentences, current);
  return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
  std::vector<std::string> characters = ttstext::characters(text);
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& c = characters[i];
    current += c;
    bool ends = c == ";" || c == ":";
    if (c == ",") {
      // A comma inside a number is no boundary: "1,000 apples, pears" gives "1,000 apples," and
      // "pears". The index checks come first, so a comma at either end of the text reads no
      // missing neighbour and counts as a boundary.
      bool digitsAround = i > 0 && i + 1 < characters.size() && ttstext::isNumber(characters[i - 1]) &&
                          ttstext::isNumber(characters[i + 1]);
      ends = !digitsAround;
    }
    if (ends) {
      keepTrimmed(pieces, current);
      current.clear();
    }
  }
  keepTrimmed(pieces, current);
  return pieces;
}

// Packs clauses greedily into pieces within the budget and falls back to word gaps for a clause
// that is too long by itself. With one token per character plus one, "aaaa, bbbb," costs 12 and
// fills a budget of 12, so "cccc." starts the next piece.
std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens,
                                                                      std::optional<VoiceRoom> room) {
  std::vector<std::string> emitted;
  std::string current;
  for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
    std::string candidate = current.empty() ? clause : current + " " + clause;
    if (tokenCount(candidate, tokenizer) <= maxTokens) {
      current = std::move(candidate);
      continue;
    }
    // What was gathered so far must go out before the long clause's own pieces, or the text would
    // be spoken out of order.
    if (!current.empty()) emitted.push_back(current);
    if (tokenCount(clause, tokenizer) > maxTokens) {
      for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens, room)) emitted.push_back(std::move(piece));
      // `current` was copied out above, so leaving it set would emit the same text twice. The last
      // piece of a long clause is not extended with the next clause, which starts afresh.
      current.clear();
    } else {
      current = clause;
    }
  }
  if (!current.empty()) emitted.push_back(current);
  if (emitted.empty()) emitted.emplace_back(sentence);
  return emitted;
}

// Fills pieces word by word up to maxTokens, then may move one word so that the last piece is not
// a lone word. Runs of spaces collapse to one in the joined pieces.
std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens,
                                                                     std::optional<VoiceRoom> room) {
  std::vector<std::string> words = ttstext::splitDroppingEmpty(text, ' ');
  const auto fits = [&](std::string_view piece) { return tokenCount(piece, tokenizer) <= maxTokens; };
  // A word over the budget stands whole in a piece of its own, unless its
  // chunk could not be spoken beside the voice: its parts then stand there.
  const auto mustCut = [&](std::string_view word) {
    // Without a room no word is ever cut. The budget test comes first because it needs one count,
    // where the voice test normalizes and counts two forms.
    if (!room || fits(word)) return false;
    return !fitsBesideVoice(word, tokenizer, *room);
  };
  if (words.empty() || (words.size() == 1 && !mustCut(words.front()))) return {std::string(text)};

  // Words stay separate until the end so that one can still move between pieces. The flag marks
  // parts of a cut word, which must not be lent a word.
  struct Piece {
    std::vector<std::string> words;
    bool isPartOfWord = false;
  };
  std::vector<Piece> pieces;
  std::vector<std::string> current;
  for (const std::string& word : words) {
    if (mustCut(word)) {
      if (!current.empty()) pieces.push_back({std::move(current)});
      current.clear();
      for (std::string& part : splitOversizedWord(word, tokenizer, maxTokens))
        pieces.push_back({{std::move(part)}, true});
      continue;
    }
    std::vector<std::string> candidate = current;
    candidate.push_back(word);
    // The test for an empty `current` lets an over-budget word be taken in whole. The next word
    // then finds the piece full and starts a new one, so at budget 6 "aa bbbbbbb cc dd" becomes
    // "aa", "bbbbbbb", "cc dd".
    if (tokenCount(joined(candidate), tokenizer) > maxTokens && !current.empty()) {
      pieces.push_back({std::move(current)});
      current = {word};
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) pieces.push_back({std::move(current)});

  // A lone last word reads badly: lend it the previous piece's last word.
  // Not to the last part of a cut word, which would then be over the budget,
  // nor to a long word kept whole that would then no longer fit beside the
  // voice.
  if (pieces.size() >= 2 && !pieces.back().isPartOfWord && pieces.back().words.size() == 1 &&
      pieces[pieces.size() - 2].words.size() >= 2) {
    auto& before = pieces[pieces.size() - 2].words;
    const std::string lent = before.back() + " " + pieces.back().words.front();
    // The lengthened piece may pass the budget as long as it can be spoken beside the voice. With
    // one token per character plus one, "bb cccccccccc" opening a sentence costs 8 + 13 + 1 + 1 =
    // 23, so a room of 23 allows the loan and 22 refuses it.
    if (!room || fits(lent) || fitsBesideVoice(lent, tokenizer, *room)) {
      pieces.back().words.insert(pieces.back().words.begin(), before.back());
      before.pop_back();
    }
  }

  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) out.push_back(joined(piece.words));
  return out;
}

// The parts put together give back the word exactly, and cuts fall between user-perceived
// characters, so a letter is never parted from its combining accent. An empty word gives no parts.
std::vector<std::string> PocketTtsSynthesizer::splitOversizedWord(std::string_view word,
                                                                  const SentencePieceTokenizer& tokenizer,
                                                                  int maxTokens) {
  // Byte offsets of the user-perceived characters, one more for the end.
  std::vector<std::size_t> bounds{0};
  for (const std::string& character : ttstext::characters(word))
    bounds.push_back(bounds.back() + character.size());
  const std::size_t count = bounds.size() - 1;
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < count;) {
    const auto fits = [&](std::size_t n) {
      return tokenCount(word.substr(bounds[at], bounds[at + n] - bounds[at]), tokenizer) <= maxTokens;
    };
    // The longest run of characters from `at` that fits, found by doubling
    // and then halving, so a long word costs a few counts per part; one
    // character is a part even when it alone is over the budget.
    std::size_t good = 1;
    // Zero means that no failing length is known yet. For "abcdefg" at budget 4, with one token
    // per character plus one, length 2 fits and 4 fails, then the halving tries 3, which fits, so
    // the first part is "abc".
    std::size_t bad = 0;
    while (bad == 0 && good < count - at) {
      const std::size_t next = std::min(good * 2, count - at);
      if (fits(next)) {
        good = next;
      } else {
        bad = next;
      }
    }
    // Skipped when the rest of the word fitted, as `bad` is then still 0. The search relies on
    // longer runs not costing less; even so, a `good` above 1 was itself measured and fits.
    while (bad > good + 1) {
      const std::size_t middle = good + (bad - good) / 2;
      if (fits(middle)) {
        good = middle;
      } else {
        bad = middle;
      }
    }
    parts.emplace_back(word.substr(bounds[at], bounds[at + good] - bounds[at]));
    at += good;
  }
  return parts;
}

// Prepares a chunk for speaking and chooses how many frames follow the end of speech. Both kinds
// of chunk get plain quotes and single spaces; only one that opens a sentence is also capitalized,
// closed with a full stop and, when short, padded in front.
PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view input, bool isMidSentence,
                                                                         PocketTtsLanguage language) {
  std::string text = replaceTypography(trimmingWhitespaceAndNewlines(input), language);
  {
    static const std::unique_ptr<icu::RegexPattern> whitespaceRun = ttstext::compilePattern("\\s+");
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString unicode = ttstext::toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(whitespaceRun->matcher(unicode, status));
    // If the regex engine reports an error, the text goes on with its whitespace as it was.
    if (U_SUCCESS(status)) {
      icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(u" "), status);
      if (U_SUCCESS(status)) text = ttstext::toUTF8(replaced);
    }
  }

  // Trailing separators go first, so "hello world," ends in "." and not ",.". Removing them can
  // bare a space, as in "a b c ;:,", hence the second trim before the last character is examined.
  if (!isMidSentence) {
    while (!text.empty() && (text.back() == ',' || text.back() == ';' || text.back() == ':')) text.pop_back();
    text = trimmingWhitespace(text);
    std::vector<std::string> characters = ttstext::characters(text);
    if (!characters.empty() && ttstext::isLetter(characters.front())) {
      icu::UnicodeString upper = ttstext::toUnicode(characters.front());
      upper.toUpper(icu::Locale::getRoot());
      // The rest is cut by the byte length of the original first character, because its uppercase
      // form can differ in length: "ß" becomes "SS".
      text = ttstext::toUTF8(upper) + text.substr(characters.front().size());
      characters = ttstext::characters(text);
    }
    // A closing quote is not a terminator, so a chunk ending in one still gets a full stop after
    // it. Empty text gets none.
    if (!characters.empty() && !isTerminator(characters.back())) text += ".";
  }

  std::size_t words = ttstext::splitDroppingEmpty(text, ' ').size();
  // Words are counted before the padding is added. An empty opening chunk has 0 words and so comes
  // back as eight spaces.
  if (!isMidSentence && words < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
    return {std::string(8, ' ') + text, PocketTtsConstants::shortTextPadFrames};
  }
  return {text, PocketTtsConstants::longTextExtraFrames};
}

// The table is one flat run of rows, kRow floats each, indexed by token id. The result holds a
// copy of one row per id, in the order of the ids.
std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& ids,
                                                                  const PocketTtsConstantsBundle& constants) {
  if (ids.empty()) return {};
  constexpr std::size_t kRow = PocketTtsConstants::embeddingDim;
  const std::vector<float>& table = constants.textEmbedTable;
  const long long rows = static_cast<long long>(table.size() / kRow);
  std::vector<std::vector<float>> out;
  // Without this return the clamp below would get an upper bound of -1, under its lower bound,
  // which std::clamp does not allow.
  if (rows == 0) return out;  // no table to read from
  out.reserve(ids.size());
  for (int id : ids) {
    long long row = id;
    if (row < 0 || row >= rows) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                       "), clamping");
      // A bad id reads the nearest row instead of failing the whole text: with 4001 rows, id 4001
      // reads row 4000 and -1 reads row 0.
      row = std::clamp<long long>(row, 0, rows - 1);
    }
    auto begin = table.begin() + static_cast<std::ptrdiff_t>(row * static_cast<long long>(kRow));
    out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(kRow));
  }
  return out;
}

// Allows 12.5 frames per word plus two words' worth of slack, rounded down: one word gives 37,
// empty text 25. Leading pad spaces do not change the result, since empty splits are dropped.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
  double words = static_cast<double>(ttstext::splitDroppingEmpty(text, ' ').size());
  return static_cast<int>((words + 2) * 12.5);
}

namespace {

// Copies no more than the smaller of the two sizes, so a vector of the wrong length cannot overrun
// the array; elements past `count` are not written here. The copy is skipped at 0 because an empty
// vector's data pointer may be null.
coreml::MLMultiArray floatArray(std::vector<int64_t> shape, const float* values, std::size_t count) {
  coreml::MLMultiArray array(std::move(shape), coreml::MLMultiArrayDataType::float32);
  std::size_t n = std::min(count, static_cast<std::size_t>(array.count()));
  if (n > 0) std::memcpy(array.dataPointer(), values, n * sizeof(float));
  return array;
}

}  // namespace

coreml::MLMultiArray PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
  return floatArray({1, 1, PocketTtsConstants::latentDim}, latent.data(), latent.size());
}

coreml::MLMultiArray PocketTtsSynthesizer::createNaNSequence() {
  // The bits are spelled out so that every element holds exactly this quiet NaN. NaN compares
  // unequal even to itself, so a check of these values has to compare bits.
  std::vector<float> nan(PocketTtsConstants::latentDim, std::bit_cast<float>(std::uint32_t{0x7FC00000}));
  return floatArray({1, 1, PocketTtsConstants::latentDim}, nan.data(), nan.size());
}

coreml::MLMultiArray PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& bos) {
  return floatArray({PocketTtsConstants::latentDim}, bos.data(), bos.size());
}

}  // namespace aurelo
