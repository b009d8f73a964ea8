/*
 * Splits text by trying ever finer boundaries: paragraphs, sentences, commas, then words. A finer
 * level is used just for a piece that is still over maxLen, and the packing methods append to one
 * shared list, so reading order depends on flushing pending text before going down a level. A last
 * pass measures the chunks as the text encoder will see them and cuts those that are still too
 * long. The two limits use different units: maxLen counts graphemes, the encoder counts code
 * points after preprocessing.
 */
#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"

#include <array>
#include <optional>

#include "aurelo/tts/shared/tts_text_support.h"
#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"
#include "foundation/unicode_regex.h"

namespace aurelo {
namespace {

// A full stop after these does not end a sentence (compared case-sensitively).
constexpr std::array<std::string_view, 21> kAbbreviations = {
    "Dr.", "Mr.",  "Mrs.", "Ms.",  "Prof.", "Sr.",   "Jr.",  "St.",  "Ave.", "Rd.",  "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// Counts graphemes, so an emoji with a skin tone is 1 although it takes several code points and
// bytes. Comparisons with maxLen go through this, not through size().
int length(std::string_view text) { return static_cast<int>(foundation::graphemeCount(text)); }

std::string trimmed(std::string_view text) { return foundation::trimmingWhitespaceAndNewlines(text); }

bool endsWithAbbreviation(std::string_view candidate) {
  for (std::string_view abbreviation : kAbbreviations) {
    // The size test has to come first, since the subtraction would wrap around for a candidate
    // shorter than the abbreviation.
    if (candidate.size() >= abbreviation.size() &&
        candidate.substr(candidate.size() - abbreviation.size()) == abbreviation) {
      return true;
    }
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The next comma at or after `from` that separates parts: one between two
// digits belongs to a number ("1,000") and is read with it.
size_t nextSeparatingComma(std::string_view text, size_t from) {
  // In "Got 1,000, then" the comma at offset 5 stands between digits and is skipped, and the one
  // at offset 9 is returned. With no separating comma left, the result is text.size(), so the
  // caller takes the whole rest as its last part.
  for (size_t comma = text.find(',', from); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
    const bool inNumber = comma > 0 && comma + 1 < text.size() && isDigit(text[comma - 1]) && isDigit(text[comma + 1]);
    if (!inNumber) return comma;
  }
  return text.size();
}

// Measures the text with its language tags and any added full stop, not the raw characters,
// because those take up encoder slots too.
bool fitsEncoder(std::string_view text, std::string_view language) {
  return Supertonic3UnicodeProcessor::encodedLength(text, language) <= Supertonic3Constants::textTFixed;
}

// Cuts a chunk the text encoder would truncate into pieces it takes whole:
// each piece is the longest run of characters that fits, cut back to its
// last white space when it has one. A single character too long on its own
// stays a piece, so the cut always moves on.
void splitForEncoder(const std::string& chunk, std::string_view language, std::vector<std::string>& out) {
  if (fitsEncoder(chunk, language)) {
    out.push_back(chunk);
    return;
  }
  const std::vector<std::string> characters = ttstext::characters(chunk);
  size_t start = 0;
  while (start < characters.size()) {
    std::string piece = characters[start];
    size_t end = start + 1;
    // The count excludes the white space itself, so the next piece starts on that space and loses
    // it in the trim below.
    size_t lastSpace = 0;  // characters taken up to the last white space, 0 for none
    while (end < characters.size()) {
      std::string longer = piece + characters[end];
      if (!fitsEncoder(longer, language)) break;
      if (ttstext::isWhitespace(characters[end])) lastSpace = end - start;
      piece = std::move(longer);
      ++end;
    }
    // Reaching the end of the text means that the rest fits, so no cut back is needed. Otherwise
    // the piece is rebuilt up to its last space: if four characters of "ab cd" fit, "ab c" is cut
    // back to "ab" and the next piece becomes "cd".
    if (end < characters.size() && lastSpace > 0) {
      end = start + lastSpace;
      piece.clear();
      for (size_t i = start; i < end; ++i) piece += characters[i];
    }
    std::string rest = foundation::trimmingWhitespaceAndNewlines(piece);
    if (!rest.empty()) out.push_back(std::move(rest));
    start = end;
  }
}

// Appends current (trimmed) as a chunk when anything is left of it.
void flush(const std::string& current, std::vector<std::string>& chunks) {
  std::string rest = trimmed(current);
  if (!rest.empty()) chunks.push_back(std::move(rest));
}

}  // namespace

// Works in two passes, first by maxLen and then by encoder length. Chunks can still exceed maxLen
// when a single word does, as words are not cut for maxLen.
std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int maxLen,
                                                       std::string_view language) {
  // Every offset below is into this repaired copy, never into the raw bytes.
  std::vector<std::string> chunks;
  std::string whole = trimmed(foundation::repairUTF8(text));
  if (whole.empty()) return chunks;
  for (const std::string& piece : splitParagraphs(whole)) {
    std::string paragraph = trimmed(piece);
    if (paragraph.empty()) continue;
    if (length(paragraph) <= maxLen) {
      chunks.push_back(std::move(paragraph));
    } else {
      packSentences(paragraph, maxLen, chunks);
    }
  }
  std::vector<std::string> fitted;
  // Being within maxLen does not ensure a fit. 57 Hangul syllables of three jamo each become 171
  // code points, and the tags and full stop bring that to 181, above the encoder's 128.
  for (const std::string& piece : chunks) splitForEncoder(piece, language, fitted);
  return fitted;
}

std::vector<std::string> Supertonic3TextChunker::splitParagraphs(std::string_view text) {
  // The pattern needs two newlines with nothing but white space between them, so a single newline
  // stays inside its paragraph. A longer run of blank lines counts as one break.
  std::optional<foundation::UnicodeRegex> breaks = foundation::UnicodeRegex::compile("\\n\\s*\\n");
  if (!breaks) return {std::string(text)};
  std::vector<std::string> pieces;
  size_t start = 0;
  for (const foundation::UnicodeRegex::Match& match : breaks->matches(text)) {
    pieces.emplace_back(text.substr(start, match.begin - start));
    start = match.end;
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  if (pieces.empty()) return {std::string(text)};
  return pieces;
}

// Returns sentences with their trailing white space, which packSentences trims. A mark must be
// followed by white space to count, so "3.14" is not split.
std::vector<std::string> Supertonic3TextChunker::splitSentences(std::string_view text) {
  std::optional<foundation::UnicodeRegex> ends = foundation::UnicodeRegex::compile("([.!?])\\s+");
  if (!ends) return {std::string(text)};
  std::vector<std::string> sentences;
  size_t start = 0;
  for (const foundation::UnicodeRegex::Match& match : ends->matches(text)) {
    // The match begins with the captured mark, a single byte.
    std::string candidate = foundation::trimmingWhitespace(text.substr(start, match.begin - start));
    candidate += text[match.begin];
    // Leaving `start` alone makes the sentence run on to the next mark: "Dr. Smith went home. It
    // was late." yields "Dr. Smith went home. " and then "It was late.".
    if (endsWithAbbreviation(candidate)) continue;
    sentences.emplace_back(text.substr(start, match.end - start));
    start = match.end;
  }
  if (start < text.size()) sentences.emplace_back(text.substr(start));
  if (sentences.empty()) return {std::string(text)};
  return sentences;
}

void Supertonic3TextChunker::packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
  std::string current;
  for (const std::string& piece : splitSentences(text)) {
    std::string sentence = trimmed(piece);
    if (sentence.empty()) continue;
    if (length(sentence) > maxLen) {
      // Pending sentences go out before the long one is broken up, otherwise they would land after
      // its parts.
      flush(current, chunks);
      current.clear();
      packCommas(sentence, maxLen, chunks);
    } else if (!current.empty() && length(current) + length(sentence) + 1 > maxLen) {
      chunks.push_back(std::move(current));
      current = std::move(sentence);
    } else {
      current = current.empty() ? std::move(sentence) : current + " " + sentence;
    }
  }
  flush(current, chunks);
}

void Supertonic3TextChunker::packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
  std::string current;
  size_t start = 0;
  // The bound is inclusive because text ending in a comma leaves start equal to size(), which
  // substr accepts and which gives an empty part. After the last part start is size() + 1 and the
  // loop ends.
  while (start <= text.size()) {
    const size_t comma = nextSeparatingComma(text, start);
    std::string part = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    if (length(part) > maxLen) {
      flush(current, chunks);
      current.clear();
      packWords(part, maxLen, chunks);
    } else if (current.empty()) {
      current = std::move(part);
    } else if (length(current) + length(part) + 2 <= maxLen) {
      current += ", " + part;
    } else {
      chunks.push_back(std::move(current));
      current = std::move(part);
    }
  }
  flush(current, chunks);
}

void Supertonic3TextChunker::packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
  std::optional<foundation::UnicodeRegex> words = foundation::UnicodeRegex::compile("\\S+");
  if (!words) return;
  std::string current;
  for (const foundation::UnicodeRegex::Match& match : words->matches(text)) {
    std::string word(text.substr(match.begin, match.end - match.begin));
    // A word starting a chunk is taken without a length check, so one longer than maxLen becomes a
    // chunk of its own. White space between words is reduced to one space.
    if (current.empty()) {
      current = std::move(word);
    } else if (length(current) + length(word) + 1 <= maxLen) {
      current += " " + word;
    } else {
      chunks.push_back(std::move(current));
      current = std::move(word);
    }
  }
  flush(current, chunks);
}

}  // namespace aurelo
