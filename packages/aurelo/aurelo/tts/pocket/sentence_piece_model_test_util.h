/*
 * Calls append to one buffer and chain in wire order. A bare key must be followed by a value of
 * its wire type, which nothing here checks.
 */
#pragma once
// A protocol-buffer wire writer for tests: builds SentencePiece model bytes
// (pieces with text, score and type, plus arbitrary other fields).

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace aurelo::testing {

class ProtoWriter {
 public:
  ProtoWriter& varint(std::uint64_t value) {
    // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300
    // becomes AC 02.
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  ProtoWriter& key(std::uint64_t field, std::uint64_t wireType) { return varint(field << 3 | wireType); }
  ProtoWriter& raw(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ProtoWriter& delimited(std::uint64_t field, const std::vector<std::uint8_t>& bytes) {
    key(field, 2).varint(bytes.size());
    return raw(bytes);
  }
  ProtoWriter& delimited(std::uint64_t field, const std::string& text) {
    return delimited(field, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  ProtoWriter& fixed32(std::uint64_t field, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    key(field, 5);
    // Shifting fixes the order as little-endian on any host: 1.0f is written as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  // One vocabulary piece (ModelProto field 1): text, score, type.
  ProtoWriter& piece(const std::string& text, float score, std::uint64_t type = 1) {
    // The length precedes the message on the wire, so the piece is built in its own writer first.
    ProtoWriter inner;
    inner.delimited(1, text).fixed32(2, score).key(3, 0).varint(type);
    return delimited(1, inner.bytes());
  }

  // The reference lives only as long as the writer; modelBytes returns a copy.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

inline std::vector<std::uint8_t> modelBytes(const std::vector<std::pair<std::string, float>>& pieces) {
  ProtoWriter writer;
  for (const auto& [text, score] : pieces) writer.piece(text, score);
  return writer.bytes();
}

}  // namespace aurelo::testing
