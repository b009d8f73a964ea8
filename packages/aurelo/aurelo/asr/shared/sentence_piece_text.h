#pragma once
// The recognisers' one way to turn joined SentencePiece pieces into text:
// every word-boundary mark "▁" (U+2581) becomes a space. Trimming, if any,
// is the caller's. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace aurelo {

// `pieces` with every "▁" replaced by one space; every other byte kept.
std::string spacedWordBoundaries(std::string_view pieces);

}  // namespace aurelo
