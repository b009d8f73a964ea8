/*
 * Reads a JSON lexicon from disk into two in-memory word tables and hands out copies of them.
 * ensureLoaded passes the file's bytes to decodePayload, which has decodeTable build both tables
 * in a local payload; the members are replaced only once that payload is decoded and its lower
 * table has entries. Shape errors travel as DecodeFailure, and both they and foundation::Error
 * leave as TTSError. One mutex guards the members, so lexicons() waits for a running load.
 * normalizeKey touches no instance state.
 */
#include "aurelo/tts/shared/lexicon_asset_cache.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <optional>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/shared/tts_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("LexiconAssetCache");
  return instance;
}

// The decoder's words for a document of the wrong shape.
constexpr const char* kMissingMember = "The data couldn't be read because it is missing.";
constexpr const char* kWrongType = "The data couldn't be read because it isn't in the correct format.";

struct CachePayload {
  LexiconAssetCache::Table lower;
  LexiconAssetCache::Table caseSensitive;
};

// Thrown inside the guarded block only; the text is the decoder's.
struct DecodeFailure {
  std::string description;
};

LexiconAssetCache::Table decodeTable(const foundation::JSONValue& root, const char* key,
                                     const std::set<std::string>& allowedTokens) {
  const foundation::JSONValue* member = root.member(key);
  if (member == nullptr) throw DecodeFailure{kMissingMember};
  const foundation::JSONObject* object = member->asObject();
  if (object == nullptr) throw DecodeFailure{kWrongType};
  LexiconAssetCache::Table table;
  // A value of the wrong type rejects the whole document, while a token outside the set only
  // shortens its entry: ["h", "æ", "x", "l"] without "x" allowed becomes h, æ, l.
  for (const auto& [word, value] : *object) {
    const foundation::JSONArray* tokens = value.asArray();
    if (tokens == nullptr) throw DecodeFailure{kWrongType};
    std::vector<std::string> kept;
    for (const foundation::JSONValue& token : *tokens) {
      const std::string* text = token.asString();
      if (text == nullptr) throw DecodeFailure{kWrongType};
      // Tokens the model cannot take are dropped; the entry stays.
      if (allowedTokens.count(*text) > 0) kept.push_back(*text);
    }
    table.emplace(word, std::move(kept));
  }
  return table;
}

CachePayload decodePayload(const std::string& bytes, const std::set<std::string>& allowedTokens) {
  foundation::JSONValue root = foundation::parseJSON(bytes);
  if (root.asObject() == nullptr) throw DecodeFailure{kWrongType};
  CachePayload payload;
  payload.lower = decodeTable(root, "lower", allowedTokens);
  payload.caseSensitive = decodeTable(root, "caseSensitive", allowedTokens);
  return payload;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::set<std::string>& allowedTokens) {
  std::lock_guard lock(mutex_);
  // An empty case-sensitive table counts as not loaded, so the next call reads the file again.
  // After a full load neither argument is looked at, so another directory or token set changes
  // nothing.
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;

  const std::filesystem::path file = kokoroDirectory / fileName;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
  }

  // Carries the text out of the try block so that both exception types share the one cleanup
  // below.
  std::optional<std::string> failure;
  CachePayload payload;
  try {
    payload = decodePayload(foundation::readRegularFile(file), allowedTokens);
  } catch (const DecodeFailure& error) {
    failure = error.description;
  } catch (const foundation::Error& error) {
    failure = error.description();
  }
  if (failure) {
    wordToPhonemes_.clear();
    caseSensitiveWordToPhonemes_.clear();
    isLoaded_ = false;
    throw TTSError::processingFailed("Failed to load lexicon cache: " + *failure);
  }
  if (payload.lower.empty()) {
    throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
  }
  // Taken before the move, which leaves the source map's size unspecified.
  const size_t count = payload.lower.size();
  wordToPhonemes_ = std::move(payload.lower);
  caseSensitiveWordToPhonemes_ = std::move(payload.caseSensitive);
  isLoaded_ = true;
  logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
  // Both copies are made before the guard releases the mutex, so they come from the same load.
  std::lock_guard lock(mutex_);
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

std::string LexiconAssetCache::normalizeKey(const std::string& word) {
  icu::UnicodeString lower = ttstext::toUnicode(word);
  // The root locale keeps keys independent of the device language; Turkish rules, for one, would
  // turn "I" into a dotless letter.
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  // Steps by code point: U16_LENGTH is 2 for a surrogate pair, so a letter outside the basic plane
  // is tested and kept whole.
  for (int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    const int32_t mask = U_GET_GC_MASK(c);
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || c == '\'') kept.append(c);
    i += U16_LENGTH(c);
  }
  return ttstext::toUTF8(kept);
}

}  // namespace aurelo
