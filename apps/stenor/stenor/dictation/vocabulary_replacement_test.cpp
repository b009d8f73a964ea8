/*
 * Runs vocabulary replacement against a real store file: entries are added through the store,
 * which is then closed before the pipeline opens the same database by path. The tests cover word
 * boundaries, case, overlapping keys, text offsets across many matches, and which entry wins a
 * shared key.
 */
#include <gtest/gtest.h>

#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/store/store_test_support.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;

class VocabularyReplacementTest : public testing_support::StoreTest {
 protected:
  // Entries are added oldest first, a second apart.
  std::string add(const std::string& phrase, const std::vector<std::string>& aliases) {
    // Gives entries distinct update times; the order of rows, and so the winner of a shared key,
    // depends on them.
    clock.advance(1s);
    return *store().upsertVocabularyEntry(phrase, aliases).member("recordId")->asString();
  }
  std::string apply(const std::string& text) {
    closeStore();
    return DictationPipeline::applyVocabulary(text, dbPath());
  }
};

TEST_F(VocabularyReplacementTest, ReplacesWholeWordsInAnyCase) {
  add("OpenAI", {"open ai"});
  add("C++", {"see plus plus"});
  add("New York City", {"nyc"});
  add("New York", {});
  // "new york city" comes out whole because longer keys are tried first; otherwise "new york"
  // would match and leave "city" in lower case. "c++" needs its plus signs escaped, and its end is
  // found by the absence of a following letter, digit or underscore.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"I like open ai.", "I like OpenAI."},
      {"OPEN AI, Open Ai and open ai", "OpenAI, OpenAI and OpenAI"},
      {"(open ai)", "(OpenAI)"},
      {"reopen ai", "reopen ai"},
      {"open aix", "open aix"},
      {"open ai2", "open ai2"},
      {"x_open ai", "x_open ai"},
      {"open  ai", "open  ai"},
      {"openai knows", "OpenAI knows"},  // the phrase restores its own case
      {"I write see plus plus and c++ daily", "I write C++ and C++ daily"},
      {"new york city or new york or NYC", "New York City or New York or New York City"},
      {"ñopen ai", "ñopen ai"},  // a non-ASCII letter touches it
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(apply(text), expected);
  }
}

// A dictation with many replacements, some longer and some shorter than
// what they replace, keeps the output it had when they were made in place
// from the last to the first.
TEST_F(VocabularyReplacementTest, RealisticDictationKeepsItsOutput) {
  add("OpenAI", {"open ai"});
  add("Kubernetes", {"k8s", "cube"});
  add("Vantle", {"van tell"});
  add("C++", {"see plus plus"});
  add("Zo\u00EB", {"zoe"});
  const std::string input =
      "So open ai and K8S met van tell at the caf\u00E9; see plus plus is fine. Open AI's cube, "
      "reopen ai, \U0001F600 k8s, ZOE and zo\u00EB said van tell twice: van tell.\n";
  std::string repeated;
  // Repeating the input puts matches far behind earlier ones that changed the length, so a wrong
  // copy offset would show in the second or third part.
  for (int k = 0; k < 3; ++k) repeated += input;
  const std::string expected =
      "So OpenAI and Kubernetes met Vantle at the caf\u00E9; C++ is fine. OpenAI's Kubernetes, reopen ai, "
      "\U0001F600 Kubernetes, Zo\u00EB and Zo\u00EB said Vantle twice: Vantle.\n";
  EXPECT_EQ(apply(input), expected);
  EXPECT_EQ(apply(repeated), expected + expected + expected);
}

TEST_F(VocabularyReplacementTest, DisabledEntriesAndTheOlderClaimOfAKey) {
  add("Kubernetes", {"K8s"});
  // Both aliases lower-case to "k8s". This newer row is entered in the map first and the older one
  // overwrites it, so "Kubernetes" wins.
  add("Kay Eight", {"k8s"});
  const std::string disabled = add("Vantle", {"van tell"});
  store().setVocabularyEntryEnabled(disabled, false);
  EXPECT_EQ(apply("deploy to k8s with van tell"), "deploy to Kubernetes with van tell");
}

TEST_F(VocabularyReplacementTest, NoStoreOrNoEntriesLeaveTheTextAndStoreErrorsAreThrown) {
  EXPECT_EQ(DictationPipeline::applyVocabulary("open ai", std::nullopt), "open ai");
  EXPECT_EQ(apply("open ai"), "open ai");  // an empty store
  // A regular file used as a folder makes the database path impossible to open; the error must
  // reach the caller, not turn into unchanged text.
  support::writeText(tempHome.root() / "plain", "");
  EXPECT_THROW(DictationPipeline::applyVocabulary("open ai", tempHome.root() / "plain" / "vantle.sqlite3"),
               foundation::Error);
}

}  // namespace
}  // namespace stenor
