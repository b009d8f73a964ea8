#pragma once
// Supertonic3UnicodeProcessor: turns a chunk of text and its language code
// into the models' text input: the normalised, language-tagged text as one
// id per Unicode code point in 128 slots (ids from unicode_indexer.json,
// -1 past its end), and a mask of the slots that hold text.
// Immutable value; safe to share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

struct Supertonic3UnicodeProcessor {
  struct Encoded {
    std::vector<std::vector<int64_t>> ids;         // per text, 128 ids
    std::vector<std::vector<std::vector<float>>> mask;  // per text, one row of 128
  };

  // Element i is the model id of U+i.
  std::vector<int64_t> indexer;

  // `texts` and `languages` pair up by position. Throws
  // Supertonic3Error::unsupportedLanguage for a code outside the 32.
  // Code points past the 128th are dropped.
  Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

  // NFKD, emoji dropped, symbols and spacing tidied, a closing "." added
  // when the text ends without a mark, then wrapped in <lang>…</lang>.
  static std::string preprocess(std::string_view text, std::string_view lang);
  // The code points `text` takes once preprocessed: what the 128 slots limit.
  static int encodedLength(std::string_view text, std::string_view lang);
  static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int>& lengths, int maxLen);
};

}  // namespace aurelo
