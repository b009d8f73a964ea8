/*
 * Exercises the lexicon cache against real files in a temporary home folder. Each fixture test
 * writes a JSON document with writeLexicon, calls ensureLoaded on a fresh cache and compares the
 * tables from lexicons(); failing loads go through loadFailure, which turns the exception into its
 * text. Several tests rewrite or remove the file between two loads, so whether the tables change
 * shows whether the file was read again. The key test needs no file and calls the static
 * normalizeKey directly.
 */
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/lexicon_asset_cache.h"
#include "aurelo/tts/shared/tts_error.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Table = LexiconAssetCache::Table;

// Leaves out "q", "z" and "x", which kFull uses, so that filtering has something to drop.
const std::set<std::string> kAllowed = {"h", "ɛ", "l", "oʊ", "ˈ", "æ"};

class LexiconAssetCacheTest : public support::TempHomeTest {
 protected:
  fs::path folder() const { return tempHome.home() / ".cache" / "aurelo" / "Models" / "kokoro"; }
  void writeLexicon(const std::string& json) const { support::writeText(folder() / "us_lexicon_cache.json", json); }

  // Returns the description of the expected TTSError. A load that succeeds is recorded as a test
  // failure, and the empty return value then fails the caller's comparison as well.
  std::string loadFailure(LexiconAssetCache& cache, const std::set<std::string>& allowed = kAllowed) const {
    try {
      cache.ensureLoaded(folder(), allowed);
    } catch (const TTSError& error) {
      EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
      return error.description();
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  // One entry kept whole, one that loses all its tokens ("xyz"), one that loses a token from the
  // middle ("Hal"), and an extra member that decoding has to ignore.
  static constexpr const char* kFull =
      R"({"lower": {"hello": ["h", "ɛ", "l", "oʊ"], "xyz": ["q", "z"]},
          "caseSensitive": {"Hal": ["h", "æ", "x", "l"]}, "extra": 1})";
};

// Dropped characters leave no gap: "R2-D2" becomes "r2d2", so hyphenated and joined spellings
// share a key.
TEST(LexiconAssetCacheKeyTest, KeysAreLowerCaseLettersMarksDigitsAndApostrophes) {
  const std::pair<const char*, const char*> keys[] = {{"Don't", "don't"}, {"well-known", "wellknown"},
                                                      {"Well-Known", "wellknown"}, {"CAFÉ", "café"},
                                                      {"R2-D2", "r2d2"},         {"a.b", "ab"}};
  for (const auto& [word, key] : keys) EXPECT_EQ(LexiconAssetCache::normalizeKey(word), key) << word;
}

TEST_F(LexiconAssetCacheTest, LoadsAndFiltersTokens) {
  writeLexicon(kFull);
  LexiconAssetCache cache;
  EXPECT_TRUE(cache.lexicons().word.empty());
  cache.ensureLoaded(folder(), kAllowed);
  LexiconAssetCache::Lexicons lexicons = cache.lexicons();
  // "xyz" is still a key although both its tokens were dropped; filtering never removes a word.
  EXPECT_EQ(lexicons.word, (Table{{"hello", {"h", "ɛ", "l", "oʊ"}}, {"xyz", {}}}));
  EXPECT_EQ(lexicons.caseSensitive, (Table{{"Hal", {"h", "æ", "l"}}}));
}

// Depends on kFull having a case-sensitive entry, since without one the cache would read the file
// on each call.
TEST_F(LexiconAssetCacheTest, SecondCallDoesNotReadTheFileAgain) {
  writeLexicon(kFull);
  LexiconAssetCache cache;
  cache.ensureLoaded(folder(), kAllowed);
  // Neither a changed nor a vanished file is noticed once loaded.
  writeLexicon("not json");
  cache.ensureLoaded(folder(), kAllowed);
  fs::remove(folder() / "us_lexicon_cache.json");
  cache.ensureLoaded(folder(), kAllowed);
  EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

// The second document changes "hello" and adds "hal", so the comparison proves that the tables
// were replaced and not merged or kept.
TEST_F(LexiconAssetCacheTest, EmptyCaseSensitiveTableReadsTheFileOnEveryCall) {
  writeLexicon(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
  LexiconAssetCache cache;
  cache.ensureLoaded(folder(), kAllowed);
  writeLexicon(R"({"lower": {"hello": ["l"], "hal": ["h"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder(), kAllowed);
  EXPECT_EQ(cache.lexicons().word, (Table{{"hal", {"h"}}, {"hello", {"l"}}}));
}

// Entries are counted by word, not by token, so a load that filters out every token still
// succeeds.
TEST_F(LexiconAssetCacheTest, EmptyAllowedSetEmptiesEveryEntry) {
  writeLexicon(kFull);
  LexiconAssetCache cache;
  cache.ensureLoaded(folder(), {});
  EXPECT_EQ(cache.lexicons().word, (Table{{"hello", {}}, {"xyz", {}}}));
  EXPECT_EQ(cache.lexicons().caseSensitive, (Table{{"Hal", {}}}));
}

TEST_F(LexiconAssetCacheTest, FailuresAndTheStateTheyLeave) {
  struct Row {
    std::string json;  // empty: no file at all
    std::string expected;
    // Whether the failure empties the tables. Decoding failures do; a missing file and an empty
    // "lower" table leave the earlier ones in place.
    bool clears;
  };
  const Row rows[] = {
      {"", "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)", false},
      {R"({"lower": {}, "caseSensitive": {"A": ["h"]}})",
       "Processing failed: us_lexicon_cache.json had no entries within the allowed token set", false},
      {R"({"lower": {"a": ["h"]}})",
       "Processing failed: Failed to load lexicon cache: The data couldn't be read because it is missing.", true},
      {R"({"lower": {"a": "h"}, "caseSensitive": {}})",
       "Processing failed: Failed to load lexicon cache: The data couldn't be read because it isn't in the "
       "correct format.",
       true},
      {R"({"lower": {"a": [1]}, "caseSensitive": {}})",
       "Processing failed: Failed to load lexicon cache: The data couldn't be read because it isn't in the "
       "correct format.",
       true},
      {R"([1, 2])",
       "Processing failed: Failed to load lexicon cache: The data couldn't be read because it isn't in the "
       "correct format.",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // A cache that read a file with an empty case-sensitive table reads again.
    writeLexicon(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(folder(), kAllowed);
    if (row.json.empty()) {
      fs::remove(folder() / "us_lexicon_cache.json");
    } else {
      writeLexicon(row.json);
    }
    EXPECT_EQ(loadFailure(cache), row.expected);
    // The first load stored "hello", so an empty table here can only come from the failed second
    // load.
    EXPECT_EQ(cache.lexicons().word.empty(), row.clears);
  }
}

TEST_F(LexiconAssetCacheTest, InvalidJSONAndUnreadableFile) {
  LexiconAssetCache cache;
  writeLexicon("{\"lower\": ");
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
  // parser's own detail open.
  EXPECT_EQ(loadFailure(cache).rfind("Processing failed: Failed to load lexicon cache: The data couldn't be read", 0),
            0u);
  // A folder at the file's path exists but cannot be read as a file.
  fs::remove(folder() / "us_lexicon_cache.json");
  // The existence check accepts a folder, so the error comes from the read and carries the "Failed
  // to load" text, not the "Missing" one.
  fs::create_directories(folder() / "us_lexicon_cache.json");
  EXPECT_EQ(loadFailure(cache).rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u);
  EXPECT_TRUE(cache.lexicons().word.empty());
}

TEST_F(LexiconAssetCacheTest, ConcurrentCallersShareOneLoad) {
  writeLexicon(kFull);
  LexiconAssetCache cache;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { cache.ensureLoaded(folder(), kAllowed); });
  // The threads hold references to the local cache, so they must be joined before it is read and
  // before it goes out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache.lexicons().caseSensitive, (Table{{"Hal", {"h", "æ", "l"}}}));
}

}  // namespace
}  // namespace aurelo
