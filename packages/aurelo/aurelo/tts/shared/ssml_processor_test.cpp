/*
 * Runs whole inputs through SSMLProcessor::process and checks the finished text and the phonetic
 * overrides, then checks SSMLTagParser::parse directly for elements and byte ranges. The parser's
 * results come last element first, while the processor's overrides come by rising word index, so
 * the two groups of tests index their results in opposite directions. Table tests name the current
 * input through SCOPED_TRACE, so a failure shows which row broke.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/ssml_processor.h"
#include "aurelo/tts/shared/ssml_tag_parser.h"

namespace aurelo {
namespace {

using Strings = std::vector<std::string>;

TEST(SSMLProcessorTest, Texts) {
  struct Row {
    std::string input;
    std::string expected;
  };
  // An element is replaced only when its required attribute is found: alias for sub, interpret-as
  // for say-as, ph for phoneme. Without it the whole element stays in the text, tags included. The
  // attribute patterns take either quote mark at each end, which is why a value opened with a
  // double quote and closed with a single one is still read.
  const Row rows[] = {
      {"plain text, no markup", "plain text, no markup"},
      {"<speak>Hello there</speak>", "<speak>Hello there</speak>"},
      {"<sub alias=\"World Health Organization\">WHO</sub> is here", "World Health Organization is here"},
      {"<SUB ALIAS='Doctor'>Dr.</SUB> Who", "Doctor Who"},
      // Any white space after the name: a vertical tab, a next line.
      {"<sub\valias=\"x\">y</sub> <phoneme\u0085ph=\"p\">z</phoneme>", "x z"},
      {"<sub alias=\"x'>y</sub>", "x"},
      {"<sub alias=\"\">gone</sub>!", "!"},
      {"<sub alias=\"a\">b</SUBX>", "<sub alias=\"a\">b</SUBX>"},
      {"<sub>no alias</sub>", "<sub>no alias</sub>"},
      {"<sub title=\"t\">no alias</sub>", "<sub title=\"t\">no alias</sub>"},
      {"<sub alias=\"a\"/>", "<sub alias=\"a\"/>"},
      {"Call <say-as interpret-as=\"telephone\">555-1234</say-as> now",
       "Call five five five one two three four now"},
      {"On <say-as interpret-as=\"date\" format=\"ymd\">2024-03-05</say-as>.", "On twenty twenty-four March fifth."},
      {"<Say-As Interpret-As=\"CARDINAL\">42</Say-As>", "forty-two"},
      {"<say-as format=\"ymd\">1</say-as>", "<say-as format=\"ymd\">1</say-as>"},
      {"<say-as interpret-as=\"shout\"> hi </say-as>", " hi "},
      {"<phoneme alphabet=\"x-sampa\" ph=\"t@\">the</phoneme> end", "the end"},
      {"<phoneme ph=\"a\"> spaced </phoneme>", " spaced "},
      {"<phoneme alphabet=\"ipa\">no ph</phoneme>", "<phoneme alphabet=\"ipa\">no ph</phoneme>"},
      // Nesting is not recognised: only the inner element is replaced.
      {"<say-as interpret-as=\"characters\"><sub alias=\"a\">b</sub></say-as>",
       "<say-as interpret-as=\"characters\">a</say-as>"},
      {"<sub alias=\"one\">1</sub> and <sub alias=\"two\">2</sub> <say-as interpret-as=\"ordinal\">3</say-as>",
       "one and two third"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    SSMLProcessingResult result = SSMLProcessor::process(row.input);
    EXPECT_EQ(result.text, row.expected);
    // Only phoneme elements make overrides, so a row without one must return none.
    EXPECT_TRUE(result.phoneticOverrides.empty() || row.input.find("phoneme") != std::string::npos);
  }
}

// The two token lists differ on purpose: tokens splits at blanks, so "oʊ" stays whole, while
// scalarTokens holds one entry per code point, blanks included, so "oʊ" becomes two.
TEST(SSMLProcessorTest, PhonemeOverride) {
  SSMLProcessingResult result = SSMLProcessor::process("Say <phoneme alphabet=\"ipa\" ph=\"t ə m ɑ t oʊ\">tomato</phoneme> now");
  EXPECT_EQ(result.text, "Say tomato now");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  const TtsPhoneticOverride& override = result.phoneticOverrides[0];
  EXPECT_EQ(override.wordIndex, 1);
  EXPECT_EQ(override.tokens, (Strings{"t", "ə", "m", "ɑ", "t", "oʊ"}));
  EXPECT_EQ(override.scalarTokens, (Strings{"t", " ", "ə", " ", "m", " ", "ɑ", " ", "t", " ", "o", "ʊ"}));
  EXPECT_EQ(override.raw, "t ə m ɑ t oʊ");
  EXPECT_EQ(override.word, "tomato");
}

// The index counts words already ended before the override. In "x<phoneme ...>y" the "x" is still
// open where "y" starts, so the index is 0, not 1.
TEST(SSMLProcessorTest, WordIndexes) {
  struct Row {
    std::string input;
    int wordIndex;
  };
  // Replacements count by the words they produce: 42 becomes "forty-two", whose hyphen ends one
  // word and whose following blank ends another, giving 2. Tags left in the text count as well, so
  // "speak" is the first word in the row that keeps it. Symbols such as "*", "#" and "©" count as
  // words, but dashes and full stops do not.
  const Row rows[] = {
      {"<phoneme ph=\"p\">w</phoneme>", 0},
      {"x<phoneme ph=\"p\">y</phoneme>", 0},
      {"one two <phoneme ph=\"p\">y</phoneme>", 2},
      // Words are those of the finished text: earlier markup never counts.
      {"<sub alias=\"a\">b</sub> <phoneme ph=\"p\">d</phoneme>", 1},
      {"<say-as interpret-as=\"cardinal\">42</say-as> <phoneme ph=\"p\">d</phoneme>", 2},
      {"<speak><sub alias=\"\">gone</sub>x <phoneme ph=\"p\">d</phoneme>", 2},
      {"a * b <phoneme ph=\"p\">y</phoneme>", 3},
      {"# © ® <phoneme ph=\"p\">y</phoneme>", 3},
      {"don't ʼtis <phoneme ph=\"p\">y</phoneme>", 2},
      {"42, 7 <phoneme ph=\"p\">y</phoneme>", 2},
      {"😀 - <phoneme ph=\"p\">y</phoneme>", 1},
      {"— . ! <phoneme ph=\"p\">y</phoneme>", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    SSMLProcessingResult result = SSMLProcessor::process(row.input);
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, row.wordIndex);
  }
}

// The value is trimmed before it is split, and runs of blanks leave no empty tokens. A value that
// is empty after trimming still gives one token, the empty string, so the list is never empty.
TEST(SSMLProcessorTest, PhonemeTokens) {
  struct Row {
    std::string ph;
    Strings tokens;
  };
  const Row rows[] = {
      {"təˈmɑtoʊ", {"təˈmɑtoʊ"}},
      {"\t təˈmɑtoʊ ", {"təˈmɑtoʊ"}},
      {"  ", {""}},
      {"", {""}},
      {"a  b ", {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ph);
    SSMLProcessingResult result = SSMLProcessor::process("<phoneme ph=\"" + row.ph + "\">w</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, row.tokens);
    // The raw value keeps the outer white space that the tokens lose.
    EXPECT_EQ(result.phoneticOverrides[0].raw, row.ph);
  }
}

// The text keeps the blanks inside an element, but the override's word is trimmed. That is why the
// text starts with a blank while the first word is plain "first".
TEST(SSMLProcessorTest, OverridesSortedByWordIndex) {
  SSMLProcessingResult result = SSMLProcessor::process(
      "<phoneme ph=\"a\"> first </phoneme> and <phoneme ph=\"b\">second</phoneme>");
  EXPECT_EQ(result.text, " first  and second");
  ASSERT_EQ(result.phoneticOverrides.size(), 2u);
  EXPECT_EQ(result.phoneticOverrides[0].word, "first");
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(result.phoneticOverrides[1].word, "second");
  // "first" and "and" both end before "second" starts; the double blank between them adds no word.
  EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 2);
}

TEST(SSMLProcessorTest, ALongDocumentKeepsEveryOverrideOnItsWord) {
  // Two words per repetition, the second of them under a phoneme element;
  // the other elements and a two-byte letter move the byte offsets along.
  std::string document, expected;
  constexpr int kRepeats = 2000;
  for (int k = 0; k < kRepeats; ++k) {
    // Every third repetition starts with a sub element and the others with a plain word. Both give
    // one word before the phoneme element, so the index formula below holds for all of them.
    document += k % 3 ? "word <phoneme ph='p" + std::to_string(k) + "'>x</phoneme> "
                      : "<sub alias='é'>w</sub> <phoneme ph='p" + std::to_string(k) + "'>x</phoneme> ";
    expected += k % 3 ? "word x " : "é x ";
  }
  const SSMLProcessingResult result = SSMLProcessor::process(document);
  EXPECT_EQ(result.text, expected);
  ASSERT_EQ(result.phoneticOverrides.size(), size_t(kRepeats));
  for (int k = 0; k < kRepeats; ++k) {
    SCOPED_TRACE(k);
    // Each earlier repetition adds two words and the current one adds its first: for k = 3 that is
    // 6 + 1 = 7.
    EXPECT_EQ(result.phoneticOverrides[size_t(k)].wordIndex, 2 * k + 1);
    EXPECT_EQ(result.phoneticOverrides[size_t(k)].raw, "p" + std::to_string(k));
  }
  // Elements that share a word index keep the later one first.
  const auto joined = SSMLProcessor::process("<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme>");
  // "x" is still open where "y" starts, so both overrides have index 0 and only the tie rule
  // decides their order.
  ASSERT_EQ(joined.phoneticOverrides.size(), 2u);
  EXPECT_EQ(joined.phoneticOverrides[0].raw, "b");
  EXPECT_EQ(joined.phoneticOverrides[1].raw, "a");
}

// The single bad byte becomes U+FFFD, which takes three bytes, so tag offsets fit the repaired
// text and not the input. A mix of the two would cut the text in the wrong places.
TEST(SSMLProcessorTest, InvalidUTF8IsRepairedBeforeTheElementsAreReplaced) {
  SSMLProcessingResult result = SSMLProcessor::process("\xff<sub alias=\"a\">b</sub> <phoneme ph=\"p\">c</phoneme>");
  EXPECT_EQ(result.text, "\uFFFDa c");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 1);
}

TEST(SSMLTagParserTest, TagsLastFirstWithByteRanges) {
  const std::string text = "é <sub alias='A'>b</sub> <say-as interpret-as=\"date\">1</say-as> <phoneme ph=\"p\">c</phoneme>";
  std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 3u);
  // The element names no alphabet, so the parser fills in "ipa"; a missing format in the say-as
  // element stays nullopt instead.
  EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::Phoneme{"ipa", "p", "c"}));
  EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"date", std::nullopt, "1"}));
  EXPECT_EQ(tags[2].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"A", "b"}));
  // "é" takes two bytes.
  EXPECT_EQ(tags[2].range, (SSMLParsedTag::Range{3, 25}));
  EXPECT_EQ(text.substr(tags[0].range.lowerBound, tags[0].range.upperBound - tags[0].range.lowerBound),
            "<phoneme ph=\"p\">c</phoneme>");
  EXPECT_EQ(tags[0].range.upperBound, text.size());
}

// Openers that never reach ">", in either letter case, before real
// elements: the elements are still found, and nothing else is.
TEST(SSMLTagParserTest, OpenersThatNeverCloseHideNoElement) {
  for (const std::string opener : {"<phoneme x", "<SUB x", "<say-as x"}) {
    SCOPED_TRACE(opener);
    std::string text;
    // Thousands of unclosed openers would make a search that rescans the rest of the text from
    // each one very slow.
    for (int k = 0; k < 3000; ++k) text += opener;
    const size_t at = text.size();
    text += "<Sub alias='A'>b</sub> <say-as interpret-as='date'>1</say-as>";
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    // The phoneme and say-as openers also reach the ">" of the real sub element, but the closing
    // tag that follows is "</sub>", so they match nothing.
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"A", "b"}));
    // An unclosed sub opener takes everything up to the next ">" as its
    // attributes, as any reader of this pattern does.
    EXPECT_EQ(tags[1].range.lowerBound, opener == "<SUB x" ? 0 : at);
    EXPECT_EQ(tags[1].range.upperBound, at + std::string("<Sub alias='A'>b</sub>").size());
    EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"date", std::nullopt, "1"}));
  }
}

}  // namespace
}  // namespace aurelo
