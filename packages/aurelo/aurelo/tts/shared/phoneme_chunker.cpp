/*
 * Splits text into trimmed pieces of limited length by sliding a window over its grapheme
 * clusters. chunk looks backwards through each window for a break, hands the range to appendChunk
 * and continues after the cut, skipping white space first. Lengths and indices count characters,
 * not bytes.
 */
#include "aurelo/tts/shared/phoneme_chunker.h"

#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_trimming.h"

namespace aurelo {

const std::set<std::string> PhonemeChunker::defaultBoundaryPunctuation = {
    ",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};

namespace {

// Joins the half-open range [begin, end) and drops it if only white space remains, which keeps
// empty pieces out of the result.
void appendChunk(std::vector<std::string>& pieces, const std::vector<std::string>& characters, size_t begin,
                 size_t end) {
  std::string run;
  for (size_t i = begin; i < end; ++i) run += characters[i];
  std::string trimmed = foundation::trimmingWhitespaceAndNewlines(run);
  if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
}

}  // namespace

std::vector<std::string> PhonemeChunker::chunk(const std::string& text, long maxLength,
                                               const std::set<std::string>& boundaryPunctuation) {
  std::vector<std::string> pieces;
  const std::vector<std::string> characters = ttstext::characters(text);
  const size_t n = characters.size();
  // Below 1 no piece could be made; a limit of 1 keeps the loop finite.
  const size_t limitLength = maxLength < 1 ? 1 : static_cast<size_t>(maxLength);
  if (n == 0) return pieces;
  if (n <= limitLength) {
    appendChunk(pieces, characters, 0, n);
    return pieces;
  }
  size_t s = 0;
  while (s < n && ttstext::isWhitespace(characters[s])) ++s;
  while (n - s > limitLength) {
    const size_t limit = s + limitLength;
    // Without a break the cut stays at the limit: "abcdef" with limit 5 gives "abcde" and "f".
    size_t cut = limit;
    // Position s itself is never a cut: a piece holds at least one character.
    for (size_t j = limit - 1; j > s; --j) {
      if (ttstext::isWhitespace(characters[j]) || boundaryPunctuation.count(characters[j]) > 0) {
        // The break character belongs to the piece on its left. For "hello world, this is" with
        // limit 10 the blank at index 5 gives cut 6, and trimming leaves "hello".
        cut = j + 1;
        break;
      }
    }
    appendChunk(pieces, characters, s, cut);
    // cut is greater than s in either case, so each round advances and the loop ends.
    s = cut;
    while (s < n && ttstext::isWhitespace(characters[s])) ++s;
  }
  if (s < n) appendChunk(pieces, characters, s, n);
  return pieces;
}

}  // namespace aurelo
