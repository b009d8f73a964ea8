#include "aurelo/tts/pocket/sentence_piece_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace aurelo {
namespace {

constexpr std::string_view kSpaceMarker = "\u2581";

// Byte length of the UTF-8 sequence that starts with this byte; a stray
// byte counts as a scalar of its own so any input can be walked.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Byte offsets of every scalar boundary, the end included.
std::vector<std::size_t> scalarBoundaries(std::string_view text) {
  std::vector<std::size_t> bounds;
  bounds.reserve(text.size() + 1);
  std::size_t at = 0;
  while (at < text.size()) {
    bounds.push_back(at);
    at += sequenceLength(text, at);
  }
  bounds.push_back(text.size());
  return bounds;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  pieceToId_.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    pieceToId_[pieces_[i].piece] = static_cast<int>(i);
    int length = static_cast<int>(scalarBoundaries(pieces_[i].piece).size()) - 1;
    maxPieceLength_ = std::max(maxPieceLength_, length);
  }
}

std::string SentencePieceTokenizer::markSpaces(std::string_view text) {
  std::string marked(kSpaceMarker);
  for (char c : text) {
    if (c == ' ') {
      marked += kSpaceMarker;
    } else {
      marked += c;
    }
  }
  return marked;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  return viterbiDecode(markSpaces(text));
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(std::string_view text) const {
  std::vector<std::size_t> bounds = scalarBoundaries(text);
  const std::size_t n = bounds.size() - 1;
  if (n == 0) return {};

  constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
  struct Back {
    int id = 0;
    std::size_t start = 0;
  };
  std::vector<float> best(n + 1, kMinusInfinity);
  std::vector<Back> back(n + 1);
  best[0] = 0;
  std::string candidate;
  // Only finite totals are paths: a score of plus infinity (or NaN) in a
  // model must not win over every real segmentation.
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(best[k])) continue;
    std::size_t longest = std::min<std::size_t>(static_cast<std::size_t>(maxPieceLength_), n - k);
    for (std::size_t l = 1; l <= longest; ++l) {
      candidate.assign(text.substr(bounds[k], bounds[k + l] - bounds[k]));
      auto found = pieceToId_.find(candidate);
      if (found == pieceToId_.end()) continue;
      float total = best[k] + pieces_[static_cast<std::size_t>(found->second)].score;
      if (total > best[k + l]) {
        best[k + l] = total;
        back[k + l] = {found->second, k};
      }
    }
  }

  std::vector<int> ids;
  if (std::isfinite(best[n])) {
    for (std::size_t at = n; at > 0; at = back[at].start) ids.push_back(back[at].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
  }
  // No cover: keep the scalars that are pieces of their own, drop the rest.
  for (std::size_t k = 0; k < n; ++k) {
    candidate.assign(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    auto found = pieceToId_.find(candidate);
    if (found != pieceToId_.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace aurelo
