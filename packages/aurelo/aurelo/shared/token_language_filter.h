#pragma once
// TokenLanguageFilter: keeps a recogniser from choosing tokens in the wrong
// alphabet. Pure functions; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelo/shared/language.h"

namespace aurelo {

struct TokenLanguageFilter {
  TokenLanguageFilter() = delete;

  struct Choice {
    int tokenId;
    float probability;  // softmax weight among all top-K candidates
    friend bool operator==(const Choice&, const Choice&) = default;
  };

  // Whether every Unicode scalar of `text` is allowed in `script` (an empty
  // text matches every script). Bytes that are not valid UTF-8 read as
  // U+FFFD, which no script allows.
  static bool matches(std::string_view text, Script script);

  // The best of the top-K candidates whose text (without "▁") is empty or in
  // `preferredScript`, with its probability among all K; ids without text are
  // skipped. Absent when no candidate remains. Uses the first
  // min(ids, logits) positions; the earlier position wins a tie.
  static std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                          const std::unordered_map<int, std::string>& vocabulary,
                                          Script preferredScript);
};

}  // namespace aurelo
