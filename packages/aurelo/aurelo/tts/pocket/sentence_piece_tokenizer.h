#pragma once
// SentencePieceTokenizer: unigram SentencePiece segmentation of prepared
// text. Marks spaces with U+2581, finds the best-scoring cover by Viterbi
// and falls back to single-scalar pieces when no cover exists. Knows no
// special tokens and no unknown id.
//
// Immutable after construction; safe to share between threads.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelo/tts/pocket/sentence_piece_proto.h"

namespace aurelo {

class SentencePieceTokenizer {
 public:
  using Piece = SentencePieceProto::Piece;

  // Throws SentencePieceProto::ParseError.
  explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

  // Marks the text ("▁" for every space and one in front) and segments it.
  std::vector<int> encode(std::string_view text) const;
  // Segments an already marked text.
  std::vector<int> viterbiDecode(std::string_view markedText) const;

  const std::vector<Piece>& pieces() const { return pieces_; }
  const std::unordered_map<std::string, int>& pieceToId() const { return pieceToId_; }
  int maxPieceLength() const { return maxPieceLength_; }

  // The marked form of a text: every U+0020 becomes "▁", one more in front.
  static std::string markSpaces(std::string_view text);

 private:
  std::vector<Piece> pieces_;
  std::unordered_map<std::string, int> pieceToId_;
  int maxPieceLength_ = 0;
};

}  // namespace aurelo
