/*
 * Pins the text clean-up and the encoding that builds on it. Exact strings show how the
 * replacements combine, a made-up indexer makes the ids predictable, and the slot checks cover
 * padding, truncation and code points past the indexer's end. Language codes outside the accepted
 * set must raise a typed error.
 */
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"

#include <gtest/gtest.h>

#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "foundation/text_units.h"

namespace aurelo {
namespace {

using P = Supertonic3UnicodeProcessor;

TEST(Supertonic3UnicodeProcessorTest, Preprocesses) {
  const struct {
    std::string text, lang, expected;
  } rows[] = {
      {"Hello  world", "en", "<en>Hello world.</en>"},
      {"Hi \U0001F600 there", "en", "<en>Hi there.</en>"},
      {"Wait \u2014 what?", "en", "<en>Wait - what?</en>"},
      {"see e.g., this", "en", "<en>see for example, this.</en>"},
      {"a , b", "en", "<en>a, b.</en>"},
      {"rock 'n' roll", "en", "<en>rock'n' roll.</en>"},
      {"say \"\"hi\"\"", "en", "<en>say \"hi\"</en>"},
      {"\u00ABquoted\u00BB", "fr", "<fr>\u00ABquoted\u00BB</fr>"},
      {"\u3053\u3093\u306B\u3061\u306F\u3002", "ja", "<ja>\u3053\u3093\u306B\u3061\u306F\u3002</ja>"},
      {"", "en", "<en></en>"},
      {"   \n ", "de", "<de></de>"},
      {"mail a@b / c#d [x] \u00A9 \\ e_f", "en", "<en>mail a at b c d x e f.</en>"},
      {"wait\u2026", "en", "<en>wait...</en>"},
      {"\uFF21\uFF11", "en", "<en>A1.</en>"},
      {"\U0001F650 kept", "en", "<en>\U0001F650 kept.</en>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(P::preprocess(row.text, row.lang), row.expected);
  }
}

TEST(Supertonic3UnicodeProcessorTest, EncodesIdsAndMask) {
  std::vector<int64_t> indexer(128);
  // Ids from 1000 up cannot be mistaken for the 0 of an empty slot or the -1 of an unmapped code
  // point.
  for (int i = 0; i < 128; ++i) indexer[static_cast<size_t>(i)] = 1000 + i;
  indexer['H'] = -7;  // negative ids pass through as they stand
  const P processor{indexer};

  const auto one = processor.encode({"Hello  world", "", std::string(200, 'a'), "\U0001F650"},
                                    {"en", "en", "en", "en"});
  ASSERT_EQ(one.ids.size(), 4u);
  // The double space in the input has become one and a full stop was added, so 21 slots are filled
  // and the rest must be 0 in both ids and mask.
  const std::string tagged = "<en>Hello world.</en>";
  for (size_t k = 0; k < 128; ++k) {
    const int64_t expected = k < tagged.size() ? (tagged[k] == 'H' ? -7 : 1000 + tagged[k]) : 0;
    EXPECT_EQ(one.ids[0][k], expected) << k;
    EXPECT_EQ(one.mask[0][0][k], k < tagged.size() ? 1.0f : 0.0f) << k;
  }
  EXPECT_EQ(one.mask[1][0][8], 1.0f);  // "<en></en>" still fills 9 slots
  EXPECT_EQ(one.mask[1][0][9], 0.0f);
  EXPECT_EQ(one.mask[2][0][127], 1.0f);
  // With 200 letters the last slot still holds an 'a', which shows that the closing tag was cut
  // off with the overflow.
  EXPECT_EQ(one.ids[2][127], 1000 + 'a');
  // The opening tag "<en>" takes slots 0 to 3, so the symbol itself sits in slot 4.
  EXPECT_EQ(one.ids[3][4], -1);  // past the indexer's end

  // "EN" is refused although "en" is accepted, so codes are compared with regard to case.
  for (const char* code : {"zh", "EN"}) {
    SCOPED_TRACE(code);
    try {
      processor.encode({"a"}, {code});
      // Reached only if encode does not throw, so a silently accepted code fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), Supertonic3Error::Kind::unsupportedLanguage);
      EXPECT_EQ(error.text(), code);
    }
  }
}

TEST(Supertonic3UnicodeProcessorTest, KoreanGrowsUnderDecomposition) {
  // Each syllable of 한글 becomes three jamo.
  EXPECT_EQ(P::encodedLength("\uD55C\uAE00", "ko"), 4 + 6 + 1 + 5);
}

}  // namespace
}  // namespace aurelo
