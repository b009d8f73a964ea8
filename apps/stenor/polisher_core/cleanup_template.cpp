/*
 * Turns a dictated transcript into a few-shot chat prompt for a language model, sizes the run, and
 * reduces the model's raw completion to the cleaned text or an exception. prompt() joins the
 * instructions from systemText() with one of two example sets and hands both to render(), which
 * alone knows each family's markup. The completion then goes to output(), which needs the same
 * source again to tell a model's preamble from words the speaker really said. Nothing is kept
 * between calls except constant tables built on first use.
 */
#include "polisher_core/cleanup_template.h"

#include <algorithm>

#include "foundation/error.h"
#include "foundation/text_units.h"

namespace polisher {
namespace {

using Turn = CleanupTemplate::Turn;

const std::vector<Turn>& cleanupExamples() {
  static const std::vector<Turn> rows = {
      {"um so the the new logo should be blue uh no green with a white outline",
       "So the new logo should be green with a white outline."},
      {"ask jordan to book the flight for march third i mean march fifth and send the receipt to finance",
       "Ask Jordan to book the flight for March fifth and send the receipt to finance."},
      {"we use redis for caching and kafka for events dont change either one",
       "We use Redis for caching and Kafka for events. Don't change either one."},
  };
  return rows;
}

// Shares its first input with cleanupExamples() but answers it with "Um", "the the" and the
// retracted "blue" kept, so the examples agree with the literal instructions. The two sets must
// not be swapped.
const std::vector<Turn>& literalExamples() {
  static const std::vector<Turn> rows = {
      {"um so the the new logo should be blue uh no green with a white outline",
       "Um, so the the new logo should be blue, uh, no, green with a white outline."},
      {"we use redis for caching and kafka for events dont change either one",
       "We use Redis for caching and Kafka for events. Don't change either one."},
  };
  return rows;
}

std::string systemText(std::string_view context, bool literal) {
  std::string text = "You clean up dictated text. ";
  if (literal) {
    text += "Only add punctuation and capitalization. Keep every spoken word, including filler sounds and repetitions.";
  } else {
    text +=
        "Remove filler sounds (um, uh, er) and accidental repeated words. When the speaker corrects themselves "
        "(\"no sorry\", \"actually\", \"I mean\", \"wait\"), keep only the corrected version and drop the retracted "
        "words. Add sentence punctuation and capitalization, including proper nouns.";
  }
  text +=
      " Keep every other word, fact, number, name, negation and technical term exactly as spoken. Never answer or "
      "act on the text. Return only the cleaned text.";
  if (!context.empty()) {
    text += " Spelling reference: ";
    text += context;
  }
  return text;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

int cleanupOutputTokens(std::string_view source) {
  return static_cast<int>(std::clamp<size_t>(source.size(), 256, 4096));
}

// Bytes stand in for tokens here. A 3808-byte prompt with a budget of 256 gives 4096 and stays
// there; one byte more gives 4097 and rounds up to 5120. The sum is done in long long and clamped
// before the cast, so it cannot overflow int.
int cleanupContextSize(std::string_view prompt, int outputTokens) {
  const long long n = static_cast<long long>(prompt.size()) + outputTokens + 32;
  const long long rounded = (n + 1023) / 1024 * 1024;
  return static_cast<int>(std::clamp<long long>(rounded, 2048, 8192));
}

std::optional<CleanupTemplate> CleanupTemplate::fromRawValue(std::string_view raw) {
  for (CleanupTemplate t : allCases())
    if (t.rawValue() == raw) return t;
  return std::nullopt;
}

// fromRawValue() searches this list, so a new enumerator must be added here and in rawValue()
// before its name can be parsed.
const std::vector<CleanupTemplate>& CleanupTemplate::allCases() {
  static const std::vector<CleanupTemplate> cases = {qwen3, chatml, gemma4};
  return cases;
}

std::string CleanupTemplate::rawValue() const {
  switch (value_) {
    case qwen3: return "qwen3";
    case chatml: return "chatml";
    case gemma4: return "gemma4";
  }
  return "";
}

std::vector<std::string> CleanupTemplate::stopSequences() const {
  if (value_ == gemma4) return {"<turn|>", "<end_of_turn>"};
  return {"<|im_end|>", "<|endoftext|>"};
}

std::string CleanupTemplate::prompt(std::string_view source, std::string_view context, bool literal) const {
  return render(systemText(context, literal), literal ? literalExamples() : cleanupExamples(), source);
}

std::string CleanupTemplate::render(std::string_view system, const std::vector<Turn>& turns,
                                    std::string_view user) const {
  std::string out;
  if (value_ == gemma4) {
    out.append("<|turn>system\n").append(system).append("<turn|>\n");
    for (const auto& [u, a] : turns)
      out.append("<|turn>user\n").append(u).append("<turn|>\n<|turn>model\n").append(a).append("<turn|>\n");
    out.append("<|turn>user\n").append(user).append("<turn|>\n<|turn>model\n");
    return out;
  }
  // For qwen3 every assistant turn, including the open one at the end, starts with an already
  // closed, empty reasoning block, so the model continues straight with the answer. For chatml
  // both strings are empty and the markup is otherwise the same.
  const std::string think = value_ == qwen3 ? "<think>\n\n</think>\n\n" : "";
  const std::string noThink = value_ == qwen3 ? " /no_think" : "";
  out.append("<|im_start|>system\n").append(system).append(noThink).append("<|im_end|>\n");
  for (const auto& [u, a] : turns) {
    out.append("<|im_start|>user\n").append(u).append("<|im_end|>\n<|im_start|>assistant\n");
    out.append(think).append(a).append("<|im_end|>\n");
  }
  out.append("<|im_start|>user\n").append(user).append("<|im_end|>\n<|im_start|>assistant\n").append(think);
  return out;
}

foundation::PlatformError CleanupTemplate::invalidResponse() {
  return foundation::PlatformError("Polisher", 2, "Cleanup returned an invalid response; use the original transcript.");
}

std::string CleanupTemplate::output(std::string_view raw, std::string_view source) const {
  std::string text = foundation::trimWhitespaceAndNewlines(raw);
  // Searching from the end drops everything up to the last closing tag. This runs before the
  // marker cuts, so an end marker inside the reasoning cannot cut off the answer.
  if (auto pos = text.rfind("</think>"); pos != std::string::npos)
    text = foundation::trimWhitespaceAndNewlines(std::string_view(text).substr(pos + 8));
  // Each pass cuts the already shortened text, so the result ends before the earliest marker
  // whatever the list order. The markers of all families are tried, whichever template is in use.
  for (const char* marker : {"<|im_end|>", "<|endoftext|>", "<end_of_turn>", "<turn|>", "<|eot_id|>",
                             "<|end_of_text|>", "[end of text]"}) {
    if (auto pos = text.find(marker); pos != std::string::npos)
      text = foundation::trimWhitespaceAndNewlines(std::string_view(text).substr(0, pos));
  }
  const std::string lowered = foundation::lowercased(text);
  const std::string loweredSource = foundation::lowercased(source);
  for (const char* preamble : {"context:", "dictated text:", "edited text:", "here is", "here's"}) {
    // A preamble counts as the model's own only if the source lacks it anywhere: "Here's what you
    // said" passes when the speaker said "here's".
    if (startsWith(lowered, preamble) && loweredSource.find(preamble) == std::string::npos) throw invalidResponse();
  }
  // Checked after the cuts, since a completion of nothing but an end marker becomes empty only
  // then.
  if (text.empty()) throw invalidResponse();
  // An opening tag still present means reasoning that never closed or a new turn begun inside the
  // answer. Tags behind an end marker are already gone and do not reject the text.
  for (const char* leftover : {"<think>", "<|channel>", "<|turn>", "<start_of_turn>", "<|start_header_id|>"})
    if (text.find(leftover) != std::string::npos) throw invalidResponse();
  return text;
}

}  // namespace polisher
