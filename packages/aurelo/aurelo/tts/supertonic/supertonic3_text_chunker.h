#pragma once
// Supertonic3TextChunker: cuts text into chunks of at most a given number of
// user-perceived characters, keeping paragraphs apart and packing whole
// sentences, then comma-separated parts, then words. A single word longer
// than the limit stays whole. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

class Supertonic3TextChunker {
 public:
  // The chunks in reading order; empty when the text holds only whitespace.
  static std::vector<std::string> chunk(std::string_view text, int maxLen);

 private:
  static std::vector<std::string> splitParagraphs(std::string_view text);
  static std::vector<std::string> splitSentences(std::string_view text);
  static void packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks);
  static void packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks);
  static void packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks);
};

}  // namespace aurelo
