#pragma once
// Shell quoting and placeholder filling for command templates.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stenor {

// `text` wrapped in single quotes, every single quote inside it turned into
// the four characters '\'' ; nothing else is escaped. The shell reads the
// result as exactly one word holding `text` unchanged.
std::string shellQuote(std::string_view text);

// One placeholder ("{audio}") and the value that replaces it.
using Placeholder = std::pair<std::string, std::string>;

// Replaces every occurrence of each placeholder by its shell-quoted value in
// a single left-to-right pass: text that came from a value is never scanned
// again, so a value holding "{output}" stays literal and every value reaches
// the command as one word. Where two placeholders could match at the same
// place the earlier one in `placeholders` wins. Other text is unchanged.
std::string fillPlaceholders(std::string_view commandTemplate, const std::vector<Placeholder>& placeholders);

}  // namespace stenor
