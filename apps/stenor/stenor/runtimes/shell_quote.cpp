/*
 * Builds shell command text by copying a template and putting single-quoted values where
 * placeholders stand.
 */
#include "stenor/runtimes/shell_quote.h"

namespace stenor {

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string fillPlaceholders(std::string_view commandTemplate, const std::vector<Placeholder>& placeholders) {
  std::string out;
  size_t i = 0;
  while (i < commandTemplate.size()) {
    const Placeholder* match = nullptr;
    for (const auto& placeholder : placeholders) {
      // An empty name would match everywhere without moving i forward, so the loop would never
      // end.
      if (!placeholder.first.empty() && commandTemplate.substr(i, placeholder.first.size()) == placeholder.first) {
        match = &placeholder;
        break;
      }
    }
    if (match) {
      out += shellQuote(match->second);
      i += match->first.size();
    } else {
      out += commandTemplate[i++];
    }
  }
  return out;
}

}  // namespace stenor
