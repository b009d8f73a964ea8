#pragma once
// LexiconAssetCache: the English pronunciation lexicon
// "us_lexicon_cache.json", loaded once per instance and kept in memory as
// two word tables (lower-case keys, and keys whose letter case matters),
// each entry filtered down to the phoneme tokens the caller's model takes.
//
// Thread-safe: every operation is serialised on the instance, a load
// included, so a second caller finds the first one's tables.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatch/thread_annotations.h"

namespace aurelo {

class LexiconAssetCache {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;
  struct Lexicons {
    Table word;
    Table caseSensitive;
  };

  LexiconAssetCache() = default;
  LexiconAssetCache(const LexiconAssetCache&) = delete;
  LexiconAssetCache& operator=(const LexiconAssetCache&) = delete;

  // Loads "us_lexicon_cache.json" from `kokoroDirectory` unless a load
  // already succeeded with a non-empty case-sensitive table. Throws
  // TTSError::processingFailed when the file is missing (state kept), cannot
  // be read or decoded (tables cleared) or has no "lower" entries (state
  // kept).
  void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);

  // The tables as they stand (empty before a successful load).
  Lexicons lexicons() const;

  static constexpr const char* fileName = "us_lexicon_cache.json";

  // The key a word is looked up by in either table: lower-cased, keeping
  // only letters, marks, decimal digits and "'".
  static std::string normalizeKey(const std::string& word);

 private:
  mutable std::mutex mutex_;
  Table wordToPhonemes_ GUARDED_BY(mutex_);
  Table caseSensitiveWordToPhonemes_ GUARDED_BY(mutex_);
  bool isLoaded_ GUARDED_BY(mutex_) = false;
};

}  // namespace aurelo
