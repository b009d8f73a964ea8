/*
 * Fills numbered slots in one pass from left to right.
 */
#include "aurelo/shared/case_error.h"

namespace aurelo {

std::string fillCaseText(std::string_view text, const std::vector<std::string>& payload) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool slot = text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' &&
                      text[i + 2] == '}';
    if (!slot) {
      out += text[i];
      continue;
    }
    const auto index = static_cast<std::size_t>(text[i + 1] - '0');
    // Payload text goes straight to the output and is not scanned again, so a "{1}" inside it
    // stays.
    if (index < payload.size()) out += payload[index];
    // With the loop's own step this passes all three characters.
    i += 2;
  }
  return out;
}

}  // namespace aurelo
