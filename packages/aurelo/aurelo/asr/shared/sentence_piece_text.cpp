/*
 * Builds the result in one pass from left to right, copying the text between marks and resuming
 * each search just past the last mark, so adjacent marks give adjacent spaces.
 */
#include "aurelo/asr/shared/sentence_piece_text.h"

#include "aurelo/shared/asr_constants.h"

namespace aurelo {

std::string spacedWordBoundaries(std::string_view pieces) {
  constexpr std::string_view mark = ASRConstants::sentencePieceWordBoundary;
  std::string text;
  text.reserve(pieces.size());
  size_t from = 0;
  for (size_t at = pieces.find(mark); at != std::string_view::npos; at = pieces.find(mark, from)) {
    text.append(pieces, from, at - from).push_back(' ');
    from = at + mark.size();
  }
  text.append(pieces, from);
  return text;
}

}  // namespace aurelo
