/*
 * Parsing runs on two levels: parse walks the fields of the model and hands each piece message to
 * parsePiece, which walks that message with a Reader of its own. Readers only view the caller's
 * bytes; piece texts are copied out. Any malformed field throws, so a partial vocabulary is never
 * returned.
 */
#include "aurelo/tts/pocket/sentence_piece_proto.h"

#include <cstring>

namespace aurelo {
namespace {

using Kind = SentencePieceProto::ParseError::Kind;

// `offset` never passes data.size(), so the subtraction `data.size() - offset` in the bounds
// checks cannot wrap.
struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;

  bool atEnd() const { return offset >= data.size(); }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (offset >= data.size()) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
      std::uint8_t byte = data[offset++];
      // Nine bytes supply 63 bits, so only the lowest bit of a tenth fits. A tenth byte that
      // announces another one is invalid.
      if (i == 9) {
        if (byte & 0x80) throw SentencePieceProto::ParseError(Kind::invalidData);
        value |= static_cast<std::uint64_t>(byte & 1) << 63;
        return value;
      }
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) return value;
    }
    return value;
  }

  void skip(std::uint64_t count) {
    // Comparing with the bytes left avoids `offset + count`, which could overflow for a huge
    // count.
    if (count > data.size() - offset) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
    offset += static_cast<std::size_t>(count);
  }

  // Reads a length and returns the span it covers, moving past it.
  std::span<const std::uint8_t> delimited() {
    std::uint64_t length = varint();
    if (length > data.size() - offset) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
    auto bytes = data.subspan(offset, static_cast<std::size_t>(length));
    offset += static_cast<std::size_t>(length);
    return bytes;
  }

  // Skips one field's value by wire type; the length-delimited case is
  // handled by the callers.
  void skipField(std::uint64_t wireType) {
    switch (wireType) {
      case 0: varint(); return;
      case 1: skip(8); return;
      // Length-delimited fields that the callers do not take, such as a model field other than 1,
      // are passed over here.
      case 2: delimited(); return;
      case 5: skip(4); return;
      default: throw SentencePieceProto::ParseError(Kind::invalidData);
    }
  }
};

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t lead = bytes[i];
    int extra;
    std::uint32_t scalar;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      scalar = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 80 for 0, and values above the Unicode range.
    if ((extra == 2 && scalar < 0x800) || (extra == 3 && (scalar < 0x10000 || scalar > 0x10FFFF))) return false;
    // Surrogates are not scalars: ED A0 80 decodes to D800 and is refused.
    if (scalar >= 0xD800 && scalar <= 0xDFFF) return false;
    i += extra + 1;
  }
  return true;
}

// Absent fields keep their defaults, and a repeated field overwrites the earlier value. A known
// field number with another wire type is skipped.
SentencePieceProto::Piece parsePiece(std::span<const std::uint8_t> bytes) {
  SentencePieceProto::Piece piece;
  Reader reader{bytes};
  while (!reader.atEnd()) {
    std::uint64_t key = reader.varint();
    std::uint64_t field = key >> 3;
    std::uint64_t wireType = key & 7;
    if (field == 1 && wireType == 2) {
      auto text = reader.delimited();
      if (!isValidUtf8(text)) throw SentencePieceProto::ParseError(Kind::invalidUtf8);
      piece.piece.assign(reinterpret_cast<const char*>(text.data()), text.size());
    } else if (field == 2 && wireType == 5) {
      // The position is noted before skip, whose bounds check must pass before the four bytes are
      // read.
      std::size_t at = reader.offset;
      reader.skip(4);
      std::uint32_t bits = static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
      std::memcpy(&piece.score, &bits, sizeof bits);
    } else {
      reader.skipField(wireType);
    }
  }
  return piece;
}

}  // namespace

std::string SentencePieceProto::ParseError::description() const {
  // For unexpectedEnd the bracket reads "Aurelo.SentencePieceProto.ParseError error 1."
  return "The operation couldn\u2019t be completed. (" + domain() + " error " + std::to_string(code()) + ".)";
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const std::uint8_t> data) {
  std::vector<Piece> pieces;
  Reader reader{data};
  while (!reader.atEnd()) {
    std::uint64_t key = reader.varint();
    std::uint64_t wireType = key & 7;
    if ((key >> 3) == 1 && wireType == 2) {
      // Pieces lacking text or score are stored too, because the tokenizer uses the index in this
      // list as the id.
      pieces.push_back(parsePiece(reader.delimited()));
    } else {
      reader.skipField(wireType);
    }
  }
  return pieces;
}

}  // namespace aurelo
