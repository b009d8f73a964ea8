#pragma once
// The cleanup prompt core shared by the agent and polisher: prompts in the
// chat markup of each model family, the stop strings, the completion sizing
// and the check that extracts the cleaned text from a raw completion.
// Every function is pure and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace polisher {

// Output budget: the transcript's UTF-8 bytes, clamped to [256, 4096].
int cleanupOutputTokens(std::string_view source);

// Context window: prompt bytes + budget + 32, rounded up to a multiple of
// 1024 and clamped to [2048, 8192].
int cleanupContextSize(std::string_view prompt, int outputTokens);

class CleanupTemplate {
 public:
  enum Value { qwen3, chatml, gemma4 };

  constexpr CleanupTemplate(Value value) : value_(value) {}
  // Exact, case-sensitive: "qwen3", "chatml" or "gemma4".
  static std::optional<CleanupTemplate> fromRawValue(std::string_view raw);
  static const std::vector<CleanupTemplate>& allCases();

  std::string rawValue() const;
  Value value() const { return value_; }
  friend bool operator==(CleanupTemplate a, CleanupTemplate b) { return a.value_ == b.value_; }

  std::vector<std::string> stopSequences() const;

  // The full prompt for cleaning `source`; `context` is a spelling reference
  // (empty adds nothing). `literal` keeps every spoken word.
  std::string prompt(std::string_view source, std::string_view context, bool literal) const;

  using Turn = std::pair<std::string, std::string>;  // user, assistant
  std::string render(std::string_view system, const std::vector<Turn>& turns, std::string_view user) const;

  // The cleaned text of a raw completion. Throws foundation::PlatformError
  // (domain "Polisher", code 2) when the completion is unusable.
  std::string output(std::string_view raw, std::string_view source) const;

  // The error of an unusable completion (domain "Polisher", code 2).
  static foundation::PlatformError invalidResponse();

 private:
  Value value_;
};

}  // namespace polisher
