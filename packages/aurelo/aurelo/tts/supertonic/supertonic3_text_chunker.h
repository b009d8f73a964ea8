#pragma once
// Supertonic3TextChunker: cuts text into chunks of at most a given number of
// user-perceived characters, keeping paragraphs apart and packing whole
// sentences, then comma-separated parts, then words (a comma between two
// digits belongs to its number). A chunk the text encoder would cut (more
// than 128 code points once normalised and tagged for its language, as a
// long space-less Japanese sentence, a very long word or Korean after
// decomposition can be) is then split at character boundaries, at white
// space where there is some, until every piece fits. Invalid UTF-8 is
// repaired first. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

class Supertonic3TextChunker {
 public:
  // The chunks in reading order; empty when the text holds only whitespace.
  static std::vector<std::string> chunk(std::string_view text, int maxLen, std::string_view language);

 private:
  static std::vector<std::string> splitParagraphs(std::string_view text);
  static std::vector<std::string> splitSentences(std::string_view text);
  static void packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks);
  static void packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks);
  static void packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks);
};

}  // namespace aurelo
