#pragma once
// DictationOutput: what the finishing step, and so the whole dictation
// pipeline, hands to delivery. The text to deliver is `cleanedText` when
// present, else `rawText`. A plain value; safe to share.

#include <optional>
#include <string>

namespace stenor {

struct DictationOutput {
  std::string rawText;                     // after vocabulary replacement, before cleanup; never empty
  std::optional<std::string> cleanedText;  // absent when identical to rawText
  std::optional<std::string> note;         // why cleanup was not done as chosen; absent when it was

  const std::string& deliveredText() const { return cleanedText ? *cleanedText : rawText; }

  friend bool operator==(const DictationOutput&, const DictationOutput&) = default;
};

}  // namespace stenor
