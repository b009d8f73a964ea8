/*
 * Turns normalised English text into one phoneme string. phonemize() trims the text, splitWords()
 * cuts it into words and single marks, and resolveWord() looks up each word, asking the caller's
 * fallback last. Marks skip the lookup and are glued to the output built so far. A word without an
 * answer is left out, and the call fails only if nothing at all remains or the fallback throws.
 */
#include "aurelo/tts/kokoro/kokoro_ane_english_phonemizer.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "aurelo/download/download_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/english_initialisms.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("KokoroAneEnglishPhonemizer");
  return instance;
}

std::string joined(const std::vector<std::string>& tokens, const std::string& separator = "") {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) out += (i ? separator : "") + tokens[i];
  return out;
}

bool isAlphanumeric(const std::string& character) {
  return ttstext::isLetter(character) || ttstext::isNumber(character);
}

// Whether the apostrophe at `index` opens one of the known elided words.
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, size_t index) {
  if (index + 1 >= characters.size() || !ttstext::isLetter(characters[index + 1])) return false;
  std::string run;
  for (size_t k = index + 1; k < characters.size() && ttstext::isLetter(characters[k]); ++k) run += characters[k];
  icu::UnicodeString lower = ttstext::toUnicode(run);
  lower.toLower(icu::Locale::getRoot());
  return KokoroAneEnglishPhonemizer::knownLeadingApostropheWords.count("'" + ttstext::toUTF8(lower)) > 0;
}

}  // namespace

// Entries must be lower case and start with a straight apostrophe, since that is the form the
// lookup builds.
const std::set<std::string> KokoroAneEnglishPhonemizer::knownLeadingApostropheWords = {
    "'cause", "'em", "'til", "'tis", "'twas", "'twere"};

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                                                       std::map<std::string, std::string> customLexicon,
                                                       std::set<std::string> allowedPunctuation)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)) {}

// Works on whole characters rather than bytes, so a multi-byte mark comes out as one token. The
// buffer holds the word in progress, and pushing a mark must come after flush() to keep the order
// of the text.
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(const std::string& text) {
  const auto characters = ttstext::characters(text);
  std::vector<std::string> tokens;
  std::string buffer;
  auto flush = [&] {
    if (!buffer.empty()) tokens.push_back(std::move(buffer));
    // A moved-from string has an unspecified value, so it is cleared before the next word starts.
    buffer.clear();
  };
  for (size_t i = 0; i < characters.size(); ++i) {
    const std::string& c = characters[i];
    if (ttstext::isWhitespace(c)) {
      flush();
    } else if (c == "'") {
      // An apostrophe stays inside a word only between it and a letter or number: "Don't" is one
      // token, but "dogs' toys" gives "dogs", "'" and "toys".
      const bool nextAlphanumeric = i + 1 < characters.size() && isAlphanumeric(characters[i + 1]);
      if (!buffer.empty() && nextAlphanumeric) {
        buffer += c;
      } else if (!buffer.empty()) {
        flush();
        tokens.push_back(c);
      } else if (startsKnownLeadingApostropheWord(characters, i)) {
        buffer += c;
      } else {
        tokens.push_back(c);
      }
    } else if (c == "-" || isAlphanumeric(c)) {
      // A hyphen joins or even starts a word, so "--" arrives in phonemize() as a two-character
      // word and not as punctuation.
      buffer += c;
    } else {
      flush();
      tokens.push_back(c);
    }
  }
  flush();
  return tokens;
}

// All or nothing: one letter with a missing or empty entry gives nullopt, never a partial
// spelling. With U as "j", "u" and S as "E", "s", "US" becomes "ju Es".
std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
  const auto characters = ttstext::characters(word);
  if (characters.empty()) return std::nullopt;
  std::vector<std::string> letters;
  for (const auto& character : characters) {
    auto it = caseSensitiveWordToPhonemes_.find(character);
    if (it == caseSensitiveWordToPhonemes_.end() || it->second.empty()) return std::nullopt;
    letters.push_back(joined(it->second));
  }
  return joined(letters, " ");
}

std::optional<std::string> KokoroAneEnglishPhonemizer::lexiconEntry(const std::string& word,
                                                                    const std::string& key) const {
  const std::pair<const Table*, const std::string*> probes[] = {
      {&caseSensitiveWordToPhonemes_, &word}, {&caseSensitiveWordToPhonemes_, &key}, {&wordToPhonemes_, &key}};
  for (const auto& [table, probe] : probes) {
    auto it = table->find(*probe);
    // The first table hit decides, so an empty entry ends the search as a miss and the later
    // probes are not tried.
    if (it != table->end()) return it->second.empty() ? std::nullopt : std::optional(joined(it->second));
  }
  return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word,
                                                                   const Fallback& fallback) const {
  const std::string key = LexiconAssetCache::normalizeKey(word);
  if (!customLexicon_.empty()) {
    for (const std::string* probe : {&word, &key}) {
      auto it = customLexicon_.find(*probe);
      // A custom entry is returned even when it is empty. It then still takes a place among the
      // words, so "a x b" with an empty "x" comes out with two spaces in the middle.
      if (it != customLexicon_.end()) return it->second;
    }
  }
  // Must come before the lexicon, where "US" would be found under the key "us" and read as the
  // pronoun.
  if (EnglishInitialisms::letterNameOverrides.count(word)) {
    if (auto spelled = spellAsLetterNames(word)) return spelled;
    logger().warning("Letter-name override '" + word +
                     "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
  }
  if (auto entry = lexiconEntry(word, key)) return entry;
  // Comes after the lexicon, so capitals that have an entry of their own are read as that word and
  // not letter by letter.
  if (EnglishInitialisms::isCandidate(word))
    if (auto spelled = spellAsLetterNames(word)) return spelled;
  if (key.empty()) return std::nullopt;
  std::optional<std::vector<std::string>> tokens;
  try {
    tokens = fallback(key);
  } catch (const std::exception& error) {
    logger().warning("G2P failed on word '" + key + "': " + describe(error));
    // Rethrows the same exception with its type intact, so one failing word ends the whole
    // phonemize() call.
    throw;
  }
  if (!tokens || tokens->empty()) {
    logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
    return std::nullopt;
  }
  return joined(*tokens);
}

std::string KokoroAneEnglishPhonemizer::phonemize(const std::string& text, const Fallback& fallback) const {
  const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  std::vector<std::string> words;
  for (const auto& token : splitWords(trimmed)) {
    if (token.empty()) continue;
    // Length is counted in characters, so an ellipsis of three bytes is still a single mark.
    if (ttstext::characters(token).size() == 1 && !isAlphanumeric(token)) {
      if (!allowedPunctuation_.count(token)) continue;
      // A mark joins the last word that resolved, even if a skipped word stood between them; with
      // none yet, it becomes a word itself, so ", hello" keeps its comma followed by a space.
      if (words.empty()) words.push_back(token);
      else words.back() += token;
      continue;
    }
    if (auto phonemes = resolveWord(token, fallback)) words.push_back(*phonemes);
  }
  const std::string out = joined(words, " ");
  // Reached when each token was dropped or when a lone custom entry is empty; the message quotes
  // an excerpt, so a huge input doesn't flood it.
  if (out.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + ttstext::inputExcerpt(trimmed) + "'");
  return out;
}

}  // namespace aurelo
