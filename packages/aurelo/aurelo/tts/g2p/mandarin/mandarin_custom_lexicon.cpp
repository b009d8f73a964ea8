/*
 * Reads the user's pronunciation entries from text, a file or a map, checks them strictly, and
 * finds the longest entry at a position in a text. load hands its bytes to parse, parse checks the
 * line structure and collects token strings, and the string-map constructor turns these into
 * tokens through parseToken. Words are put into NFC on the way in and again at lookup, so both
 * sides compare in the same form. Whatever changes the entries must also recompute the longest key
 * length, since longestMatch tries nothing longer.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_custom_lexicon.h"

#include <algorithm>
#include <set>
#include <utility>

#include "aurelo/tts/g2p/mandarin/mandarin_bopomofo_map.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

constexpr const char* kPrefix = "MandarinCustomLexicon: ";

[[noreturn]] void fail(const std::string& message) {
  throw KokoroAneError::inputProcessingFailed(kPrefix + message);
}

// Built once from the values of both symbol tables, the five tone digits and the allowed
// punctuation, so a verbatim token can use just what the pinyin path and the punctuation path can
// produce.
const std::set<std::string>& allowedBopomofoCharSet() {
  static const std::set<std::string> set = [] {
    std::set<std::string> out;
    for (const auto* table : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()}) {
      for (const auto& [pinyin, symbols] : *table) {
        for (std::string& character : ttstext::characters(symbols)) out.insert(std::move(character));
      }
    }
    for (const char* digit : {"1", "2", "3", "4", "5"}) out.insert(digit);
    out.insert(MandarinBopomofoMap::allowedPunctuation().begin(), MandarinBopomofoMap::allowedPunctuation().end());
    return out;
  }();
  return set;
}

// The fields of a trimmed line, split at runs of white space.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  for (const std::string& character : ttstext::characters(line)) {
    if (ttstext::isWhitespace(character)) {
      if (!field.empty()) out.push_back(std::move(field));
      // A moved-from string has an unspecified value; clear makes it empty again before the next
      // field.
      field.clear();
    } else {
      field += character;
    }
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

}  // namespace

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::makeSyllable(MandarinPinyinNormalizer::Syllable syllable) {
  Token token;
  token.kind = Kind::syllable;
  token.syllable = std::move(syllable);
  return token;
}

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::makeBopomofo(std::string text) {
  Token token;
  token.kind = Kind::bopomofo;
  token.bopomofo = std::move(text);
  return token;
}

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
  // Two words that differ only in their encoding share one key here, and the one later in map
  // order replaces the earlier without an error. No token is checked either.
  for (auto& [word, tokens] : entries) entries_[foundation::normalizeNFC(word)] = std::move(tokens);
  computeMaxKeyCharCount();
}

MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
  for (const auto& [word, tokenStrings] : entries) {
    if (word.empty()) fail("empty word");
    if (tokenStrings.empty()) fail("'" + word + "' has no tokens");
    std::vector<Token> tokens;
    tokens.reserve(tokenStrings.size());
    for (const std::string& token : tokenStrings) tokens.push_back(parseToken(token, word));
    entries_[foundation::normalizeNFC(word)] = std::move(tokens);
  }
  computeMaxKeyCharCount();
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
  static const MandarinCustomLexicon lexicon;
  return lexicon;
}

void MandarinCustomLexicon::computeMaxKeyCharCount() {
  maxKeyCharCount_ = 0;
  for (const auto& [word, tokens] : entries_) maxKeyCharCount_ = std::max(maxKeyCharCount_, foundation::graphemeCount(word));
}

// A leading '@' selects the verbatim path, where the rest is only checked character by character;
// anything else must be one pinyin syllable with a tone digit.
MandarinCustomLexicon::Token MandarinCustomLexicon::parseToken(const std::string& token, const std::string& word) {
  if (token.empty()) fail("'" + word + "' has an empty token");
  if (token.front() == '@') {
    std::string rest = token.substr(1);
    if (rest.empty()) fail("'" + word + "' has a bare '@' token");
    validateBopomofo(rest, word);
    return Token::makeBopomofo(std::move(rest));
  }
  const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
  if (!syllable) {
    fail("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
  }
  // Well-formed pinyin can still have no symbols, as "ng2" does. Rejecting it here keeps the
  // promise that an accepted entry renders, instead of leaving the syllable to be dropped during
  // synthesis.
  if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
    fail("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
  }
  return Token::makeSyllable(*syllable);
}

void MandarinCustomLexicon::validateBopomofo(std::string_view text, const std::string& word) {
  for (const std::string& character : ttstext::characters(text)) {
    if (!allowedBopomofoCharSet().contains(character)) {
      fail("'" + word + "' bopomofo token contains char '" + character + "' that is not in the v1.1-zh vocab");
    }
  }
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
  // A byte-order mark would otherwise become part of the first word.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::map<std::string, std::vector<std::string>> entries;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  // The bound includes text.size(), so text that ends in a line feed yields one last empty line,
  // which is skipped like any blank one. Setting start to end + 1 then ends the loop.
  while (start <= text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // A file saved with CR LF endings reads like one with LF endings.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = foundation::trimmingWhitespace(raw);
    // A '#' opens a comment only as the first character of the trimmed line; further along it is
    // part of a field and is judged as a word or token.
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> parts = fields(line);
    if (parts.size() < 2) fail("line " + std::to_string(lineNumber) + " has no tokens: '" + line + "'");
    // The key is normalised before the duplicate test, so two encodings of one word count as the
    // same. The message quotes the spelling as it was written.
    std::string word = foundation::normalizeNFC(parts.front());
    if (entries.contains(word)) fail("duplicate word '" + parts.front() + "' on line " + std::to_string(lineNumber));
    parts.erase(parts.begin());
    entries.emplace(std::move(word), std::move(parts));
  }
  // Tokens are read only now, in key order rather than line order, so a structural error on a late
  // line is reported before a bad token on an early one.
  return MandarinCustomLexicon(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& path) {
  const std::string bytes = foundation::readFile(path);
  // Bad bytes are refused before parse, which splits the text into characters and normalises it.
  if (!foundation::isValidUTF8(bytes)) fail("file is not valid UTF-8 at " + path.string());
  return parse(bytes);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                               std::size_t from) const {
  if (entries_.empty() || from >= chars.size()) return std::nullopt;
  // Lengths run from the longest possible down to 1, so the first hit is the longest. The check
  // above keeps chars.size() - from from wrapping around below zero.
  for (std::size_t length = std::min(chars.size() - from, maxKeyCharCount_); length >= 1; --length) {
    std::string key;
    for (std::size_t i = from; i < from + length; ++i) key += chars[i];
    const auto found = entries_.find(foundation::normalizeNFC(key));
    // The match points into entries_ and is valid only while this lexicon lives unchanged.
    if (found != entries_.end()) return Match{length, &found->second};
  }
  return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
  MandarinCustomLexicon out = *this;
  for (const auto& [word, tokens] : other.entries_) out.entries_[word] = tokens;
  // The copied length belongs to this lexicon alone; a longer word taken from the other one would
  // never be tried without this step.
  out.computeMaxKeyCharCount();
  return out;
}

}  // namespace aurelo
