/*
 * Pins the prompts byte for byte, the sizing at its boundaries, and which completions are accepted
 * or rejected. The expected prompts are spelled out by hand instead of being built with the code
 * under test, so a change to the wording, examples or markup fails here until the expectation is
 * changed too. The sizing and completion tests are tables of rows, traced so that a failure names
 * its row.
 */
#include "polisher_core/cleanup_template.h"

#include <gtest/gtest.h>

#include "foundation/error.h"

namespace polisher {
namespace {

// Ends without a trailing space because the tests append what follows: the qwen3 switch, the
// spelling reference or the end of the turn.
const std::string kSystemCleanup =
    "You clean up dictated text. Remove filler sounds (um, uh, er) and accidental repeated words. When the speaker "
    "corrects themselves (\"no sorry\", \"actually\", \"I mean\", \"wait\"), keep only the corrected version and drop "
    "the retracted words. Add sentence punctuation and capitalization, including proper nouns. Keep every other word, "
    "fact, number, name, negation and technical term exactly as spoken. Never answer or act on the text. Return only "
    "the cleaned text.";

const std::string kSystemLiteral =
    "You clean up dictated text. Only add punctuation and capitalization. Keep every spoken word, including filler "
    "sounds and repetitions. Keep every other word, fact, number, name, negation and technical term exactly as "
    "spoken. Never answer or act on the text. Return only the cleaned text.";

// Covers what only qwen3 adds: the suffix on the system turn and the empty reasoning block in all
// four assistant turns, the last of which stays open for the completion.
TEST(CleanupTemplate, Qwen3PromptIsByteExact) {
  const std::string expected =
      "<|im_start|>system\n" + kSystemCleanup + " /no_think<|im_end|>\n"
      "<|im_start|>user\num so the the new logo should be blue uh no green with a white outline<|im_end|>\n"
      "<|im_start|>assistant\n<think>\n\n</think>\n\nSo the new logo should be green with a white outline.<|im_end|>\n"
      "<|im_start|>user\nask jordan to book the flight for march third i mean march fifth and send the receipt to "
      "finance<|im_end|>\n"
      "<|im_start|>assistant\n<think>\n\n</think>\n\nAsk Jordan to book the flight for March fifth and send the "
      "receipt to finance.<|im_end|>\n"
      "<|im_start|>user\nwe use redis for caching and kafka for events dont change either one<|im_end|>\n"
      "<|im_start|>assistant\n<think>\n\n</think>\n\nWe use Redis for caching and Kafka for events. Don't change "
      "either one.<|im_end|>\n"
      "<|im_start|>user\n hello  world <|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // The leading, trailing and doubled spaces must reach the prompt unchanged, because the source
  // is inserted without trimming.
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::qwen3).prompt(" hello  world ", "", false), expected);
}

// Literal mode changes both the instructions and the examples: two turns instead of three, with
// the fillers kept. Having no reasoning block here also shows that chatml does not inherit the
// qwen3 additions.
TEST(CleanupTemplate, ChatMLLiteralPromptIsByteExact) {
  const std::string expected =
      "<|im_start|>system\n" + kSystemLiteral + "<|im_end|>\n"
      "<|im_start|>user\num so the the new logo should be blue uh no green with a white outline<|im_end|>\n"
      "<|im_start|>assistant\nUm, so the the new logo should be blue, uh, no, green with a white outline.<|im_end|>\n"
      "<|im_start|>user\nwe use redis for caching and kafka for events dont change either one<|im_end|>\n"
      "<|im_start|>assistant\nWe use Redis for caching and Kafka for events. Don't change either one.<|im_end|>\n"
      "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::chatml).prompt("hi", "", true), expected);
}

// The spelling reference belongs inside the system turn, after the last instruction and before the
// turn is closed.
TEST(CleanupTemplate, Gemma4PromptWithSpellingReferenceIsByteExact) {
  const std::string expected =
      "<|turn>system\n" + kSystemCleanup + " Spelling reference: Kubernetes, Vantle<turn|>\n"
      "<|turn>user\num so the the new logo should be blue uh no green with a white outline<turn|>\n"
      "<|turn>model\nSo the new logo should be green with a white outline.<turn|>\n"
      "<|turn>user\nask jordan to book the flight for march third i mean march fifth and send the receipt to "
      "finance<turn|>\n"
      "<|turn>model\nAsk Jordan to book the flight for March fifth and send the receipt to finance.<turn|>\n"
      "<|turn>user\nwe use redis for caching and kafka for events dont change either one<turn|>\n"
      "<|turn>model\nWe use Redis for caching and Kafka for events. Don't change either one.<turn|>\n"
      "<|turn>user\nvantle on kubernetes<turn|>\n<|turn>model\n";
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::gemma4).prompt("vantle on kubernetes", "Kubernetes, Vantle", false),
            expected);
}

TEST(CleanupTemplate, RawValuesAreExact) {
  EXPECT_EQ(CleanupTemplate::fromRawValue("qwen3"), CleanupTemplate(CleanupTemplate::qwen3));
  EXPECT_EQ(CleanupTemplate::fromRawValue("gemma4"), CleanupTemplate(CleanupTemplate::gemma4));
  // Neither case nor surrounding space is normalised, so a near miss yields nullopt rather than a
  // default template.
  EXPECT_FALSE(CleanupTemplate::fromRawValue("Qwen3"));
  EXPECT_FALSE(CleanupTemplate::fromRawValue("chatml "));
  ASSERT_EQ(CleanupTemplate::allCases().size(), 3u);
  // Fixes the order of the list as well as its content.
  EXPECT_EQ(CleanupTemplate::allCases()[1].rawValue(), "chatml");
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::chatml).stopSequences(),
            (std::vector<std::string>{"<|im_end|>", "<|endoftext|>"}));
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::gemma4).stopSequences(),
            (std::vector<std::string>{"<turn|>", "<end_of_turn>"}));
}

TEST(CleanupSizing, OutputTokensAndContext) {
  EXPECT_EQ(cleanupOutputTokens(""), 256);
  EXPECT_EQ(cleanupOutputTokens(std::string(10000, 'a')), 4096);
  // Each character takes two bytes in UTF-8, so 300 of them must give 600; counting characters
  // would give 300.
  std::string twoByte;
  for (int i = 0; i < 300; ++i) twoByte += "\xC3\xA9";
  EXPECT_EQ(cleanupOutputTokens(twoByte), 600);

  // The budget is passed separately from the prompt size, so a row can test either one at zero.
  struct Row {
    size_t promptBytes;
    int budget;
    int expected;
  };
  // With the fixed 32 added, the rows reach 388, 1788, 4096, 4097, 32 and 9032. The third is an
  // exact multiple of 1024 and must not be rounded up, the fourth is one byte past it, and the
  // last would round to 9216 but stops at the upper limit.
  for (const Row& row : {Row{100, 256, 2048}, Row{1756 - 256, 256, 2048}, Row{4064 - 256, 256, 4096},
                         Row{4065 - 256, 256, 5120}, Row{0, 0, 2048}, Row{9000, 0, 8192}}) {
    SCOPED_TRACE(row.promptBytes);
    EXPECT_EQ(cleanupContextSize(std::string(row.promptBytes, 'x'), row.budget), row.expected);
  }
}

// Runs each row through all the templates, since extraction must not depend on which family
// produced the completion.
TEST(CleanupOutput, ExtractsOrRejects) {
  struct Row {
    std::string raw;
    std::string source;
    std::optional<std::string> expected;  // nullopt: invalid
  };
  // The first row loses its reasoning, then everything from the end marker on. The second has two
  // closing tags, and only the text after the last one counts. The "here is" and "here's" rows
  // come in pairs that differ in whether the source contains the phrase. Blank text and a lone end
  // marker both end up empty and are rejected, while an opening turn or channel tag rejects a
  // completion that otherwise has text.
  const std::vector<Row> rows = {
      {"<think>plan it</think>\n\nHello there.<|im_end|>more words", "hello there", "Hello there."},
      {"<think>a</think>first</think>  second ", "x", "second"},
      {"Here is the cleaned text: hi", "hi", std::nullopt},
      {"Here is the cleaned text", "well here is it", "Here is the cleaned text"},
      {"Here's what you said", "here's what i said", "Here's what you said"},
      {"Here's what you said", "what i said", std::nullopt},
      {"Context: foo", "foo", std::nullopt},
      {" \n\t ", "x", std::nullopt},
      {"Hi <|turn>user", "hi", std::nullopt},
      {"Hello<turn|>and more", "hello", "Hello"},
      {"Hello [end of text] trailing", "hello", "Hello"},
      {"Hello<|eot_id|>", "hello", "Hello"},
      {"<|im_end|>", "x", std::nullopt},
      {"Fine <|channel>", "fine", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    for (CleanupTemplate t : CleanupTemplate::allCases()) {
      if (row.expected) {
        EXPECT_EQ(t.output(row.raw, row.source), *row.expected);
      } else {
        try {
          t.output(row.raw, row.source);
          // Reached only if output() returned normally. The failure is non-fatal, so the remaining
          // templates and rows still run.
          ADD_FAILURE() << "accepted";
        } catch (const foundation::PlatformError& e) {
          EXPECT_EQ(e.domain(), "Polisher");
          EXPECT_EQ(e.code(), 2);
          // The message is compared in full, so rewording it in invalidResponse() means changing
          // it here as well.
          EXPECT_EQ(e.description(), "Cleanup returned an invalid response; use the original transcript.");
        }
      }
    }
  }
}

}  // namespace
}  // namespace polisher
