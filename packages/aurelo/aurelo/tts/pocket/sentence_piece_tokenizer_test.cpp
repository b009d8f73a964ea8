/*
 * Builds SentencePiece models as raw protobuf bytes and checks the parser and the tokenizer that
 * loads them. The parser tests feed well-formed and broken messages and compare the pieces read,
 * or the kind of error thrown. The tokenizer tests turn small piece lists into models through
 * modelBytes, where a piece's position in the list is its id, and compare the ids that come back.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/sentence_piece_model_test_util.h"
#include "aurelo/tts/pocket/sentence_piece_proto.h"
#include "aurelo/tts/pocket/sentence_piece_tokenizer.h"

namespace aurelo {
namespace {

using testing::modelBytes;
using testing::ProtoWriter;
using Kind = SentencePieceProto::ParseError::Kind;

Kind parseFailure(const std::vector<std::uint8_t>& bytes) {
  try {
    SentencePieceProto::parse(bytes);
  } catch (const SentencePieceProto::ParseError& error) {
    return error.kind();
  }
  // This is what fails the test when nothing is thrown: the value returned next would by itself
  // satisfy a row that expects invalidData.
  ADD_FAILURE() << "parse succeeded";
  return Kind::invalidData;
}

TEST(SentencePieceProtoTest, ReadsPiecesAndSkipsOtherFields) {
  ProtoWriter inner;
  // Text twice (the last wins), an unknown fixed64, a type varint, the score.
  inner.delimited(1, "old").delimited(1, "\u2581hi").key(9, 1).raw({1, 2, 3, 4, 5, 6, 7, 8});
  inner.key(3, 0).varint(300).fixed32(2, -1.5f);
  ProtoWriter model;
  model.key(2, 0).varint(1u << 20);                    // top-level varint
  model.key(3, 1).raw({0, 0, 0, 0, 0, 0, 0, 0});       // fixed64
  model.delimited(4, std::string("trainer spec"));     // nested message
  model.key(5, 5).raw({0, 0, 0, 0});                   // fixed32
  model.delimited(1, inner.bytes());
  // An empty message still counts as a piece with default text and score. Dropping it would shift
  // the id of each piece after it.
  model.delimited(1, std::vector<std::uint8_t>{});     // a piece with no fields
  auto pieces = SentencePieceProto::parse(model.bytes());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].piece, "\u2581hi");
  EXPECT_EQ(pieces[0].score, -1.5f);
  EXPECT_EQ(pieces[1].piece, "");
  EXPECT_EQ(pieces[1].score, 0.0f);
  EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceProtoTest, Failures) {
  ProtoWriter badUtf8Inner;
  badUtf8Inner.delimited(1, std::vector<std::uint8_t>{'a', 0xFF});
  ProtoWriter badUtf8;
  badUtf8.delimited(1, badUtf8Inner.bytes());

  ProtoWriter shortPiece;
  shortPiece.key(1, 2).varint(10).raw({1, 2});

  ProtoWriter innerPastPiece;  // the text claims more bytes than its piece has
  // The piece is 3 bytes long: a key, the length 5 and one letter. The text must be bounded by its
  // piece, not only by the whole buffer.
  innerPastPiece.key(1, 2).varint(3).key(1, 2).varint(5).raw({'a'});

  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Kind expected;
  };
  const std::vector<Row> rows = {
      {"wire type 3", {(1 << 3) | 3}, Kind::invalidData},
      {"wire type 4", {(7 << 3) | 4}, Kind::invalidData},
      {"wire type 6", {(7 << 3) | 6}, Kind::invalidData},
      {"eleven-byte varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, Kind::invalidData},
      {"piece past end", shortPiece.bytes(), Kind::unexpectedEnd},
      {"text past piece", innerPastPiece.bytes(), Kind::unexpectedEnd},
      {"varint cut", {0x80}, Kind::unexpectedEnd},
      {"fixed32 cut", {(2 << 3) | 5, 0, 0}, Kind::unexpectedEnd},
      {"huge length", {(4 << 3) | 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Kind::unexpectedEnd},
      {"invalid utf8", badUtf8.bytes(), Kind::invalidUtf8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseFailure(row.bytes), row.expected);
  }
}

TEST(SentencePieceProtoTest, TenByteVarintTakesOnlyBit63) {
  // Field 2 varint of 2^63 skipped; then one piece.
  ProtoWriter model;
  // Nine bytes carry 7 bits each, 63 in all, so the tenth has room for one more bit. The
  // eleven-byte row above is the first length that must fail.
  model.key(2, 0).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  model.piece("a", 0);
  EXPECT_EQ(SentencePieceProto::parse(model.bytes()).size(), 1u);
}

const std::string M = "\u2581";

TEST(SentencePieceTokenizerTest, Segmentation) {
  // ids:                0       1         2      3      4        5      6          7
  SentencePieceTokenizer tokenizer(modelBytes({{M, -2}, {M + "a", -1}, {"b", -3}, {"a", -3}, {M + "b", -1.5f},
                                               {"ab", -1}, {M + "ab", -5}, {"\u00e9", -2}}));
  // The longest piece, ▁ab, has 3 scalars but 5 UTF-8 bytes, so the length counts scalars.
  EXPECT_EQ(tokenizer.maxPieceLength(), 3);
  struct Row {
    std::string text;
    std::vector<int> ids;
  };
  // For "a b" the cover ▁a ▁b totals -2.5. In "aXb" no cover reaches past X, so the whole text
  // falls back to single scalars: ▁ and a come out as 0 and 3, although ▁a exists as piece 1.
  const std::vector<Row> rows = {
      {"", {}},
      {"a b", {1, 4}},            // ▁a ▁b
      {"ab", {0, 5}},             // ▁ ab (-3) beats ▁a b (-4) and ▁ab (-5)
      {" a", {0, 1}},             // two markers in front
      {"\u00e9", {0, 7}},         // a two-byte scalar is one scalar
      {"aXb", {0, 3, 2}},         // X has no piece: per-scalar fallback drops it
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(tokenizer.encode(row.text), row.ids);
  }
  // Marked text gets no further marker in front, otherwise the result would start with id 0.
  EXPECT_EQ(tokenizer.viterbiDecode(M + "a" + M + "b"), (std::vector<int>{1, 4}));
  EXPECT_TRUE(tokenizer.viterbiDecode("").empty());
}

TEST(SentencePieceTokenizerTest, EqualScoresKeepTheLongestLastPiece) {
  // ▁ + ab and ▁a + b both total -2; the one ending in the longer piece stays.
  SentencePieceTokenizer tokenizer(modelBytes({{M, -1}, {"ab", -1}, {M + "a", -1}, {"b", -1}}));
  // The other cover would give ids 2 and 3. The -1 scores are exact in float, so the two totals
  // really tie.
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<int>{0, 1}));
}

TEST(SentencePieceTokenizerTest, OnlyFiniteTotalsArePaths) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, float>> pieces;
    std::vector<int> ids;  // of "ab"
  };
  const Row rows[] = {
      {"plus infinity on the only cover falls back", {{M, 0}, {"ab", inf}, {"a", -1}, {"b", -1}}, {0, 2, 3}},
      {"plus infinity is never extended", {{M, 0}, {"a", inf}, {"ab", -1}, {"b", -1}}, {0, 2}},
      {"minus infinity is no path", {{M, 0}, {"ab", -inf}, {"a", -1}, {"b", -1}}, {0, 2, 3}},
      {"not a number is no path", {{M, 0}, {"ab", std::nanf("")}, {"a", -1}, {"b", -1}}, {0, 2, 3}},
  };
  // In the second row ▁ ab totals -1 and must win; extending the infinite a would give 0, 1, 3
  // instead. In the other rows ▁ a b is a finite cover of -2, and its ids are also those of the
  // single-scalar fallback, so both routes lead to the same expectation.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(SentencePieceTokenizer(modelBytes(row.pieces)).encode("ab"), row.ids);
  }
}

TEST(SentencePieceTokenizerTest, LaterDuplicateWinsAndEmptyVocabulary) {
  // Both x pieces score the same, so the id 2 comes from their order and not from a better score.
  SentencePieceTokenizer duplicate(modelBytes({{M, 0}, {"x", -1}, {"x", -1}}));
  EXPECT_EQ(duplicate.encode("x"), (std::vector<int>{0, 2}));
  EXPECT_EQ(duplicate.pieceToId().at("x"), 2);

  SentencePieceTokenizer empty(std::vector<std::uint8_t>{});
  EXPECT_EQ(empty.maxPieceLength(), 0);
  // With no pieces at all, the fallback has nothing to emit for any scalar, the leading marker
  // included.
  EXPECT_TRUE(empty.encode("anything").empty());
}

TEST(SentencePieceTokenizerTest, ParseErrorPropagates) {
  EXPECT_THROW(SentencePieceTokenizer(std::vector<std::uint8_t>{(1 << 3) | 3}), SentencePieceProto::ParseError);
}

}  // namespace
}  // namespace aurelo
