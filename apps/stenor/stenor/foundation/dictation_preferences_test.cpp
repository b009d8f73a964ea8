/*
 * Exercises dictation preferences as stored documents, their language rules and text formatting,
 * then the rule-based removal of spoken fillers. The storage cases share a fixture naming a status
 * folder under a temporary home; they write or persist a document there and compare what loads
 * with an expected or default-built value. The cleanup cases go from a table of short inputs
 * through one long dictation to random texts, where a pattern-based rewrite of the same cleanup
 * acts as the reference.
 */
#include "stenor/foundation/dictation_preferences.h"

#include <gtest/gtest.h>

#include <random>

#include "foundation/text_trimming.h"
#include "foundation/unicode_regex.h"

#include "foundation/locale_language.h"
#include "stenor/foundation/light_dictation_cleanup.h"
#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using support::readText;
using support::writeText;
using P = DictationPreferences;

class DictationPreferencesTest : public support::TempHomeTest {
 protected:
  fs::path dir = tempHome.root() / "status";
  // Built from dir, so it must stay declared after it. Both are only paths: the fixture creates no
  // folder here, which the refusal test relies on when it checks that none exists.
  fs::path file = dir / "dictation-preferences.json";
};

TEST_F(DictationPreferencesTest, EmptyObjectLoadsTheDefaults) {
  writeText(file, "{}");
  const auto loaded = P::loadPersisted(dir);
  // An assertion that ends the test, because the next line dereferences the result.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, P{});
  // Spells the defaults out. The comparison with P{} alone would still pass if a default changed
  // on both sides.
  EXPECT_EQ(P{}.toJSON(), foundation::parseJSON(R"({"cleanup":"auto","formatting":"single-paragraph",
      "output":"paste","memory":"warm","idleSeconds":300,"showMenuBarIcon":true,"maxRecordingSeconds":600,
      "language":"auto"})"));
}

TEST_F(DictationPreferencesTest, ReadsEachKeyAndNullsAsDefaults) {
  // Each value except the null one differs from its default, so a key that was silently ignored
  // would show up below.
  writeText(file, R"({"cleanup":"smart","formatting":"preserve","output":"copy","memory":"release",
      "idleSeconds":900,"showMenuBarIcon":false,"maxRecordingSeconds":1800,"language":null})");
  const auto loaded = P::load(dir);
  EXPECT_EQ(loaded.cleanup, P::Cleanup::smart);
  EXPECT_EQ(loaded.formatting, P::Formatting::preserve);
  EXPECT_EQ(loaded.output, P::Output::copy);
  EXPECT_EQ(loaded.memory, P::Memory::release);
  EXPECT_EQ(loaded.idleSeconds, 900);
  EXPECT_FALSE(loaded.showMenuBarIcon);
  EXPECT_EQ(loaded.maxRecordingSeconds, 1800);
  EXPECT_EQ(loaded.language, "auto");
}

TEST_F(DictationPreferencesTest, UnusableDocumentsGiveDefaultsAndAreMovedAside) {
  // Each row is refused for one thing: a number or word outside the accepted set, a value of the
  // wrong type, a malformed language tag, or a document that carries schemaVersion 1. One bad key
  // costs the whole document, not just that field.
  const char* rows[] = {
      R"({"idleSeconds":120})",          R"({"cleanup":"aggressive"})",  R"({"showMenuBarIcon":"yes"})",
      R"({"maxRecordingSeconds":601})",  R"({"language":"English"})",   R"({"schemaVersion":1})",
      R"({"idleSeconds":"300"})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    // Drops what the previous row left moved aside, so each row starts with its own document
    // alone.
    fs::remove_all(dir);
    writeText(file, row);
    EXPECT_FALSE(P::loadPersisted(dir));
    EXPECT_FALSE(fs::exists(file));
    // The load above has already moved the file away, so this one finds no document and must still
    // give the defaults.
    EXPECT_EQ(P::load(dir), P{});
  }
}

TEST_F(DictationPreferencesTest, PersistsCompactAndLoadsBack) {
  // Every field away from its default, so each key and stored text is seen.
  P p;
  p.cleanup = P::Cleanup::light;
  p.formatting = P::Formatting::preserve;
  p.output = P::Output::copy;
  p.memory = P::Memory::release;
  p.idleSeconds = 900;
  p.showMenuBarIcon = false;
  p.maxRecordingSeconds = 1800;
  p.language = "pt-BR";
  p.persist(dir);
  const std::string text = readText(file);
  // Compact means one line, without even a line end after the closing brace.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Compares parsed values, so the order in which the keys are written is not pinned.
  EXPECT_EQ(foundation::parseJSON(text),
            JSONValue(JSONObject{{"cleanup", "light"},
                                 {"formatting", "preserve"},
                                 {"output", "copy"},
                                 {"memory", "release"},
                                 {"idleSeconds", 900},
                                 {"showMenuBarIcon", false},
                                 {"maxRecordingSeconds", 1800},
                                 {"language", "pt-BR"}}));
  EXPECT_EQ(P::load(dir), p);
}

TEST_F(DictationPreferencesTest, PersistRefusesInvalidOrDirectorylessAndWritesNothing) {
  P invalid;
  invalid.idleSeconds = 120;
  // Each pair has a single fault: valid preferences without a directory, then invalid ones with a
  // directory. Either alone must cause the refusal. Both pairs need the same type for the list to
  // be deduced, hence the explicit empty optional.
  for (auto [prefs, where] : {std::pair{P{}, std::optional<fs::path>()}, std::pair{invalid, std::optional(dir)}}) {
    try {
      prefs.persist(where);
      // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
      FAIL() << "no error";
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.errorCase(), SpikeError::Case::socketFailed);
      EXPECT_EQ(e.description(), "socket failed: Invalid dictation preferences or missing native store.");
    }
  }
  // The refusal has to come before the directory is created, not just before the file is written.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DictationLanguage, ValidTags) {
  struct Row {
    const char* language;
    bool valid;
  };
  // The rows sit on the edges of the rule. A first part of two or three lowercase letters passes,
  // while one letter ("e") or four ("abcd") fail; a later part fails at one character ("en-U") and
  // at nine ("en-abcdefghi"). "auto" and "system" are too long for a first part and pass as words
  // of their own, in lowercase only. "en\n" catches a pattern whose end anchor also matches before
  // a final line end.
  const Row rows[] = {
      {"auto", true},     {"system", true},   {"en", true},       {"en-US", true},   {"zh-Hant-TW", true},
      {"yue", true},      {"de-1996", true},  {"EN", false},      {"En-us", false},  {"English", false},
      {"e", false},       {"abcd", false},    {"en-", false},     {"en--US", false}, {"en-U", false},
      {"en-abcdefghi", false}, {"", false},  {"Auto", false},    {"en\n", false},   {"en_US", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    EXPECT_EQ(P::isValidLanguage(row.language), row.valid);
  }
}

TEST(DictationLanguage, ResolvesTheCodeRecognitionUses) {
  using O = std::optional<std::string>;
  struct Row {
    const char* language;
    std::vector<std::string> preferred;
    O code;
  };
  // "system" takes the first preferred language and cuts it at a hyphen or an underscore, so
  // "pt_BR" gives "pt"; with an empty list it gives no code. "auto" gives none even when a
  // preference exists, and an explicit tag needs no list.
  const Row rows[] = {
      {"system", {"de-AT", "en-US"}, "de"}, {"system", {}, std::nullopt},  {"auto", {"de-AT"}, std::nullopt},
      {"fr-CA", {}, "fr"},                 {"zh-Hant-TW", {}, "zh"},      {"system", {"pt_BR"}, "pt"},
      {"en", {}, "en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    P p;
    p.language = row.language;
    EXPECT_EQ(p.resolvedLanguageCode(row.preferred), row.code);
  }
}

TEST(PreferredLanguages, ReadTheLocaleVariablesInOrder) {
  support::TempHome home;
  home.setEnv("LANGUAGE", "fr_CA:de");
  // Cleared so that a value from the machine running the test cannot decide the result.
  home.setEnv("LC_ALL", std::nullopt);
  home.setEnv("LC_MESSAGES", "C");
  home.setEnv("LANG", "en_US.UTF-8");
  // LANGUAGE wins over the other variables set here and is split at its colon. Once it and
  // LC_MESSAGES are gone, LANG answers, without its ".UTF-8" suffix.
  EXPECT_EQ(foundation::preferredLanguages(), (std::vector<std::string>{"fr_CA", "de"}));
  home.setEnv("LANGUAGE", std::nullopt);
  home.setEnv("LC_MESSAGES", std::nullopt);
  EXPECT_EQ(foundation::preferredLanguages(), (std::vector<std::string>{"en_US"}));
}

TEST(DictationFormat, TrimsAndJoinsParagraphs) {
  P p;
  EXPECT_EQ(p.format("  first line\n\nsecond\t line  \n"), "first line second line");
  p.formatting = P::Formatting::preserve;
  // Preserving trims only the two ends; the blank line and the tab inside stay as dictated.
  EXPECT_EQ(p.format("  first line\n\nsecond\t line  \n"), "first line\n\nsecond\t line");
}

TEST(LightDictationCleanup, RemovesFillersOutsideProtectedSpans) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"Um, so we start", "so we start"},
      {"UMM so", "so"},
      {"so uh, we go", "so we go"},
      {"well erm! done", "well done"},
      {"Errm... yes", "yes"},
      {"uhh uhh ok", "ok"},
      {"I think, um, yes", "I think, yes"},
      {"the end um.", "the end"},  // the filler takes its punctuation along
      {"run `um` now", "run `um` now"},
      {"he said \"um\" twice", "he said \"um\" twice"},
      {"he said \u201Cuh\u201D twice", "he said \u201Cuh\u201D twice"},
      {"type 'um' here", "type 'um' here"},
      {"don't um stop", "don't stop"},
      {"it's uh Bob's", "it's Bob's"},
      {"it's um the boys' game", "it's the boys' game"},  // no span from a word's apostrophe
      {"umbrella drum uh-huh hum yum-um", "umbrella drum uh-huh hum yum-um"},
      {"um_x um1 x_um", "um_x um1 x_um"},
      {"a  b \t c", "a b c"},
      {"wait , what", "wait, what"},
      {"  um  ", ""},
      {"line one um\nline two", "line one \nline two"},  // line breaks are not spaces
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(LightDictationCleanup::apply(row.input), row.expected);
  }
}

// A dictation of many sentences keeps the output it had when the fillers
// were erased in place from the last to the first.
TEST(LightDictationCleanup, RealisticDictationKeepsItsOutput) {
  // Two results look odd but follow from the rules. "okay. Uhh  , it's" loses "Uhh" and its two
  // blanks, then the blank left before the comma, which gives "okay., it's". The ellipsis after
  // "umm" is not among the marks a filler takes, so it stays.
  const std::string input =
      "Um, so I think, uh, we should, erm, ship the `um build` on Friday. He said \"uh\" twice, "
      "and she said \u201Cum, no\u201D \u2014 well, umm\u2026 okay. Uhh  , it's the boys' game ; "
      "don't um stop.\nLine two uh, caf\u00E9 um ok \U0001F600 erm. 'um' stays, UH-huh stays, "
      "yum-um stays.  Uh,  uh,   ok  !";
  std::string repeated;
  for (int k = 0; k < 3; ++k) repeated += input + "\n";
  const std::string expected =
      "so I think, we should, ship the `um build` on Friday. He said \"uh\" twice, and she said \u201Cum, "
      "no\u201D \u2014 well, \u2026 okay., it's the boys' game; don't stop.\nLine two caf\u00E9 ok "
      "\U0001F600 'um' stays, UH-huh stays, yum-um stays. ok!";
  EXPECT_EQ(LightDictationCleanup::apply(input), expected);
  // The line end after the last copy is trimmed, so the copies are joined by line ends with none
  // at the close.
  EXPECT_EQ(LightDictationCleanup::apply(repeated), expected + "\n" + expected + "\n" + expected);
}

// The cleanup's one scan finds what the pattern it stands for finds: the
// pattern, run by the backtracking engine, over texts of the characters that
// matter (fillers' letters, quotes, marks, blanks, line ends, word
// characters, a letter outside ASCII).
TEST(LightDictationCleanup, TheScanFindsWhatThePatternFinds) {
  // The quoted spans stand before the filler alternative, so a quote that closes consumes any
  // filler inside it.
  const auto pattern = foundation::UnicodeRegex::compile(
      "`[^`]*`"
      "|\"[^\"\\n]*\""
      "|\u201C[^\u201D\\n]*\u201D"
      "|(?<![\\p{L}\\p{N}_])'[^'\\n]*'(?![\\p{L}\\p{N}_])"
      "|(?<![\\p{L}\\p{N}_\\-])(?:u+m+|u+h+|e+r+m+)(?![\\p{L}\\p{N}_\\-])[,.!?;:]*[ \\t]*",
      foundation::UnicodeRegex::Options::caseInsensitive);
  ASSERT_TRUE(pattern);
  const auto byPattern = [&](std::string text) {
    const auto matches = pattern->matches(text);
    // Erases from the last match to the first, so the offsets of the matches still to come stay
    // valid.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      const std::string_view match = std::string_view(text).substr(it->begin, it->end - it->begin);
      // A filler match begins with a letter, so the first character is enough to tell it from a
      // protected span.
      if (!(match.starts_with('`') || match.starts_with('"') || match.starts_with("\u201C") ||
            match.starts_with('\'')))
        text.erase(it->begin, it->end - it->begin);
    }
    text = foundation::UnicodeRegex::compile("[ \\t]+([,.!?;:])")->replacingMatches(text, "$1");
    text = foundation::UnicodeRegex::compile("[ \\t]{2,}")->replacingMatches(text, " ");
    return foundation::trimmingWhitespaceAndNewlines(text);
  };
  // Whole fillers are listed beside their letters so that complete ones turn up often. Each piece
  // is valid UTF-8: the cleanup repairs its input first and the reference does not, so broken
  // bytes would make the two differ for another reason.
  const std::vector<std::string> pieces = {"u", "m", "h", "e", "r", "U", "M", "E", "`", "\"", "\u201C", "\u201D", "'",
                                           "\n", " ", "\t", ",", ".", "-", "_", "a", "1", "\u00E9", "um", "uh ", "erm, "};
  // With a fixed seed, and remainders instead of a library distribution, each run tries the same
  // texts.
  std::mt19937 random(20270101);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // From 0 to 23 pieces, so the empty text is tried as well.
    const int length = int(random() % 24);
    for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(LightDictationCleanup::apply(text), byPattern(text));
  }
}

}  // namespace
}  // namespace stenor
