#pragma once
// PocketTtsConstantsBundle: the loaded constants of one language pack.
// Immutable once built; safe to share.

#include <optional>
#include <vector>

#include "aurelo/tts/pocket/sentence_piece_tokenizer.h"

namespace aurelo {

struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;                  // exactly 32 values
  std::vector<float> textEmbedTable;                // rows of 1024 values, one per token id
  SentencePieceTokenizer tokenizer;
  std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values when the pack has them
};

}  // namespace aurelo
