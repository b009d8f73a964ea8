#pragma once
// The cleanup prompt core shared by the agent and polisher: renders a
// dictated transcript into a complete prompt in a model family's chat markup,
// sizes the completion, and checks and extracts the cleaned text from the
// raw answer. Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace polisher {

// An answer the cleanup check refused: domain "Polisher", code 2.
class CleanupOutputError : public foundation::Error {
 public:
  std::string description() const override {
    return "Cleanup returned an invalid response; use the original transcript.";
  }
  std::string domain() const override { return "Polisher"; }
  int code() const override { return 2; }
};

class CleanupTemplate {
 public:
  enum class Kind { qwen3, chatml, gemma4 };
  using Turn = std::pair<std::string, std::string>;  // user text, assistant text

  constexpr CleanupTemplate(Kind kind) : kind_(kind) {}  // NOLINT: a case converts to its template

  // The template for an option word, matched exactly; absent for any other word.
  static std::optional<CleanupTemplate> fromRawValue(std::string_view word);
  static std::vector<CleanupTemplate> allCases();

  Kind kind() const { return kind_; }
  std::string rawValue() const;
  std::vector<std::string> stopSequences() const;

  // The whole prompt: instructions (with " Spelling reference: " + context
  // when context is not empty), the few-shot examples and the transcript.
  std::string prompt(const std::string& source, const std::string& context, bool literal) const;
  std::string render(const std::string& system, const std::vector<Turn>& turns, const std::string& user) const;

  // The cleaned text of a raw completion; throws CleanupOutputError.
  std::string output(const std::string& raw, const std::string& source) const;

  friend bool operator==(CleanupTemplate a, CleanupTemplate b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// Output-token budget: the transcript's UTF-8 bytes clamped to 256...4096.
int cleanupOutputTokens(std::string_view source);

// Context size: prompt bytes + budget + 32 rounded up to a multiple of 1024,
// clamped to 2048...8192.
int cleanupContextSize(std::string_view prompt, int outputTokens);

}  // namespace polisher
