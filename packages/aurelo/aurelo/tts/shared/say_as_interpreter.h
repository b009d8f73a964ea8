#pragma once
// SayAsInterpreter: a short text as English words, by the interpretation an
// SSML say-as element names ("characters", "cardinal", "ordinal", "digits",
// "date", "time", "telephone", "fraction", ...). Number words come from
// SpellOutFormatter; ordinal endings, years, dates, clock times and
// fractions are built here. Stateless; any thread.

#include <array>
#include <optional>
#include <string>

namespace aurelo {

struct SayAsInterpreter {
  // The words for `content`; the trimmed content when the chosen step has no
  // words for it, and `content` untouched for an unknown interpretation.
  static std::string interpret(const std::string& content, const std::string& interpretAs,
                               const std::optional<std::string>& format = std::nullopt);

  // Month names by number; index 0 is empty.
  static const std::array<const char*, 13> monthNames;
  // "first" ... "nineteenth" for 1 ... 19 (index 0 is empty).
  static const std::array<const char*, 20> ordinalWords;
};

}  // namespace aurelo
