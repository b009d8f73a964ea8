#include "polisher_core/cleanup_template.h"

#include <gtest/gtest.h>

namespace polisher {
namespace {

TEST(CleanupTemplate, RawValuesAreExact) {
  EXPECT_EQ(CleanupTemplate::fromRawValue("qwen3"), CleanupTemplate(CleanupTemplate::Kind::qwen3));
  EXPECT_EQ(CleanupTemplate::fromRawValue("gemma4"), CleanupTemplate(CleanupTemplate::Kind::gemma4));
  EXPECT_FALSE(CleanupTemplate::fromRawValue("QWEN3"));
  EXPECT_FALSE(CleanupTemplate::fromRawValue(""));
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::Kind::chatml).stopSequences(),
            (std::vector<std::string>{"<|im_end|>", "<|endoftext|>"}));
}

TEST(CleanupTemplate, Sizing) {
  EXPECT_EQ(cleanupOutputTokens(""), 256);
  EXPECT_EQ(cleanupOutputTokens(std::string(10000, 'a')), 4096);
  std::string twoByte;
  for (int i = 0; i < 300; ++i) twoByte += "\xC3\xA9";
  EXPECT_EQ(cleanupOutputTokens(twoByte), 600);
  struct Row {
    size_t promptBytes;
    int budget;
    int expected;
  } rows[] = {{100, 256, 2048}, {3808, 256, 4096}, {1756, 32, 2048}, {4032, 32, 4096}, {4033, 32, 5120}, {9000, 32, 8192}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.promptBytes);
    EXPECT_EQ(cleanupContextSize(std::string(row.promptBytes, 'x'), row.budget), row.expected);
  }
}

TEST(CleanupTemplate, GoldenChatmlAndGemmaRenderings) {
  const std::vector<CleanupTemplate::Turn> turns = {{"u1", "a1"}};
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::Kind::qwen3).render("S", turns, "U"),
            "<|im_start|>system\nS /no_think<|im_end|>\n<|im_start|>user\nu1<|im_end|>\n<|im_start|>assistant\n"
            "<think>\n\n</think>\n\na1<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"
            "<think>\n\n</think>\n\n");
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::Kind::chatml).render("S", turns, "U"),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nu1<|im_end|>\n<|im_start|>assistant\na1<|im_end|>\n"
            "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(CleanupTemplate(CleanupTemplate::Kind::gemma4).render("S", turns, "U"),
            "<|turn>system\nS<turn|>\n<|turn>user\nu1<turn|>\n<|turn>model\na1<turn|>\n<|turn>user\nU<turn|>\n"
            "<|turn>model\n");
}

TEST(CleanupTemplate, PromptCarriesInstructionsExamplesAndContext) {
  const CleanupTemplate chatml(CleanupTemplate::Kind::chatml);
  const std::string cleanup = chatml.prompt("hello", "", false);
  EXPECT_EQ(cleanup.rfind("<|im_start|>system\nYou clean up dictated text. Remove filler sounds", 0), 0u);
  EXPECT_NE(cleanup.find("Return only the cleaned text.<|im_end|>"), std::string::npos);
  EXPECT_NE(cleanup.find("ask jordan to book"), std::string::npos);
  EXPECT_EQ(cleanup.find("Spelling reference"), std::string::npos);
  EXPECT_EQ(cleanup.find("<think>"), std::string::npos);
  const std::string literal = chatml.prompt("hello", "{\"a\":1}", true);
  EXPECT_NE(literal.find("Return only the cleaned text. Spelling reference: {\"a\":1}<|im_end|>"), std::string::npos);
  EXPECT_EQ(literal.find("ask jordan"), std::string::npos);
  EXPECT_NE(literal.find("Um, so the the new logo"), std::string::npos);
}

TEST(CleanupTemplate, OutputCheckTable) {
  struct Row {
    const char* raw;
    const char* source;
    const char* expected;  // nullptr: refused
  } rows[] = {
      {"<think>plan</think>\n\nHello there.<|im_end|>more words", "x", "Hello there."},
      {"<think>a</think>b</think>  final ", "x", "final"},
      {"Here is the cleaned text", "x", nullptr},
      {"Here is the cleaned text", "well here is it", "Here is the cleaned text"},
      {"Here's it", "here's it", "Here's it"},
      {"   \n\t ", "x", nullptr},
      {"Hello<turn|>more", "x", "Hello"},
      {"Hello [end of text]", "x", "Hello"},
      {"<|turn>model Hello", "x", nullptr},
      {"Context: foo", "x", nullptr},
  };
  const CleanupTemplate t(CleanupTemplate::Kind::qwen3);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    if (row.expected) {
      EXPECT_EQ(t.output(row.raw, row.source), row.expected);
    } else {
      EXPECT_THROW(t.output(row.raw, row.source), CleanupOutputError);
    }
  }
}

}  // namespace
}  // namespace polisher
