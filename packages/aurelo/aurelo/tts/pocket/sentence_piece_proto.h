#pragma once
// SentencePieceProto: a minimal protocol-buffer reader of a SentencePiece
// model that takes only the vocabulary (piece texts and scores, file order)
// and skips everything else by wire type.
//
// Stateless; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

struct SentencePieceProto {
  struct Piece {
    std::string piece;  // UTF-8
    float score = 0;

    bool operator==(const Piece&) const = default;
  };

  class ParseError : public foundation::Error {
   public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };

    explicit ParseError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    // The errors carry no text of their own: the generic wording of an error
    // without a description.
    std::string description() const override;
    std::string domain() const override { return "Aurelo.SentencePieceProto.ParseError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    Kind kind_;
  };

  // Throws ParseError. Empty data gives no pieces.
  static std::vector<Piece> parse(std::span<const std::uint8_t> data);
};

}  // namespace aurelo
