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

TEST_F(VocabularyReplacementTest, DisabledEntriesAndTheOlderClaimOfAKey) {
  add("Kubernetes", {"K8s"});
  add("Kay Eight", {"k8s"});
  const std::string disabled = add("Vantle", {"van tell"});
  store().setVocabularyEntryEnabled(disabled, false);
  EXPECT_EQ(apply("deploy to k8s with van tell"), "deploy to Kubernetes with van tell");
}

TEST_F(VocabularyReplacementTest, NoStoreOrNoEntriesLeaveTheTextAndStoreErrorsAreThrown) {
  EXPECT_EQ(DictationPipeline::applyVocabulary("open ai", std::nullopt), "open ai");
  EXPECT_EQ(apply("open ai"), "open ai");  // an empty store
  support::writeText(tempHome.root() / "plain", "");
  EXPECT_THROW(DictationPipeline::applyVocabulary("open ai", tempHome.root() / "plain" / "vantle.sqlite3"),
               foundation::Error);
}

}  // namespace
}  // namespace stenor
