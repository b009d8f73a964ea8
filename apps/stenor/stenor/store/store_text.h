#pragma once
// Text rules of the local store: trimming, titles cut at user-perceived
// characters, the normal form of vocabulary phrases, alias lines, Markdown
// bullets and the product lane of a mode word. Pure functions over UTF-8,
// safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stenor::store_text {

// `text` without leading and trailing whitespace and line breaks (Unicode
// separators, tab, LF, VT, FF, CR, NEL).
std::string trimmed(std::string_view text);

// The first `count` grapheme clusters of `text`.
std::string characterPrefix(std::string_view text, std::size_t count);

// Trimmed, lower-cased, split at every character that is not a letter, mark
// or digit, empty pieces dropped, joined with single spaces.
std::string normalizedPhrase(std::string_view phrase);

// The lines of `text` (split at LF), each trimmed, empty ones dropped.
std::vector<std::string> trimmedLines(std::string_view text);

// The shortest decimal text that reads back as the same double.
std::string decimalText(double value);

// The extension of `path` in lower case without its dot, "unknown" when it
// has none: the format word of an audio asset.
std::string audioFormat(const std::string& path);

// A list query's row limit, kept within 1...500.
std::int64_t clampedListLimit(std::int64_t limit);

// The product lane a capture row keeps for a dictation's mode word: "talk",
// "refine" and "notes" as they are, any other word (a contract may send one)
// as "talk", so that the store's check of the lane refuses none.
std::string productLane(const std::string& mode);

}  // namespace stenor::store_text
