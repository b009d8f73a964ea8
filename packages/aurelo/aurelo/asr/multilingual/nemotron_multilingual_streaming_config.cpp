/*
 * Turns a metadata file into a filled configuration and resolves language codes to prompt ids. The
 * constructor reads key by key, each with its own fallback, so one bad value does not spoil the
 * others. Order matters there: the chunk length and the vocabulary size are read before the values
 * whose fallbacks derive from them. The prompt lookup then uses only the resulting dictionary and
 * default id, trying spellings from the most exact to the loosest.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_streaming_config.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/metadata_json.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

using foundation::JSONValue;

// All or nothing: one element that is not an exact integer rejects the whole dictionary, so {"en":
// 2, "fr": "3"} gives nullopt and the caller's fallback applies. An empty object is a valid
// result, and an empty map then replaces the fallback.
std::optional<std::map<std::string, std::int64_t>> integerDictionary(const JSONValue* value) {
  if (value == nullptr || value->asObject() == nullptr) return std::nullopt;
  std::map<std::string, std::int64_t> result;
  for (const auto& [key, element] : *value->asObject()) {
    std::optional<std::int64_t> i = exactInteger(&element);
    if (!i) return std::nullopt;
    result.emplace(key, *i);
  }
  return result;
}

std::string lowercased(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string uppercased(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// `code` split at its first "-" only, empty pieces dropped ("-en-US" gives
// en and US, "en--US" gives en and -US).
std::vector<std::string_view> splitAtFirstDash(std::string_view code) {
  // The pieces are views into `code`, so the caller's string must outlive them and stay unchanged.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < code.size() && pieces.empty(); ++i) {
    if (code[i] != '-') continue;
    if (i > start) pieces.push_back(code.substr(start, i - start));
    // A leading dash adds no piece, so the loop goes on to the next one; once a piece is stored
    // the loop ends and `start` marks the rest.
    start = i + 1;
  }
  if (start < code.size()) pieces.push_back(code.substr(start));
  return pieces;
}

}  // namespace

NemotronMultilingualStreamingConfig::NemotronMultilingualStreamingConfig(const std::filesystem::path& from) {
  const JSONValue document = foundation::parseJSON(foundation::readRegularFile(from));
  if (document.asArray() != nullptr) {
    throw ASRError::processingFailed("Invalid multilingual metadata.json format");
  }
  if (document.asObject() == nullptr) {
    // The platform's reader refuses a scalar at the top level.
    throw foundation::JSONError("JSON text did not start with array or object and option to allow fragments not set.");
  }
  // A missing key and a value that is not an exact integer look the same here: 56.0 is read as 56,
  // while 56.5, "56", true and null all give the fallback.
  auto integer = [&](std::string_view key, std::int64_t fallback) {
    return exactInteger(document.member(key)).value_or(fallback);
  };

  chunkMelFrames = integer("chunk_mel_frames", 112);
  sampleRate = integer("sample_rate", 16000);
  melFeatures = integer("mel_features", 128);
  // The fallbacks derived from the chunk saturate: a chunk that large is
  // refused when a recogniser loads it, and must not overflow before.
  std::int64_t tenfold = 0, padded = 0;
  // The sign of the frame count tells which end was passed. Adding 9 below can only overflow
  // upwards, so one limit is enough there. With 56 frames the two fallbacks are 560 and 65.
  if (__builtin_mul_overflow(chunkMelFrames, 10, &tenfold)) tenfold = chunkMelFrames < 0 ? INT64_MIN : INT64_MAX;
  if (__builtin_add_overflow(chunkMelFrames, 9, &padded)) padded = INT64_MAX;
  chunkMs = integer("chunk_ms", tenfold);
  preEncodeCache = integer("pre_encode_cache", 9);
  totalMelFrames = integer("total_mel_frames", padded);  // fixed 9, not the parsed cache
  // Kept optional so that blank_idx can follow it: a file with only "vocab_size": 1024 gets blank
  // 1024, and one with neither key gets 13087 for both.
  const std::optional<std::int64_t> fileVocabSize = exactInteger(document.member("vocab_size"));
  vocabSize = fileVocabSize.value_or(13087);
  blankIdx = integer("blank_idx", fileVocabSize.value_or(13087));  // the blank follows the vocabulary
  encoderDim = integer("encoder_dim", 1024);
  decoderHidden = integer("decoder_hidden", 640);
  decoderLayers = integer("decoder_layers", 2);
  // The number of dimensions is not checked here; [5, 6.0, 7] is stored as a shape of three.
  cacheChannelShape = integerArray(document.member("cache_channel_shape")).value_or(std::vector<std::int64_t>{1, 24, 56, 1024});
  cacheTimeShape = integerArray(document.member("cache_time_shape")).value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
  numPrompts = integer("num_prompts", 128);
  defaultPromptId = integer("default_prompt_id", 101);
  promptDictionary = integerDictionary(document.member("prompt_dictionary"))
                         .value_or(std::map<std::string, std::int64_t>{{"auto", 101}});
  const std::optional<std::vector<std::int64_t>> tags = integerArray(document.member("lang_tag_token_ids"));
  langTagTokenIds = tags ? std::set<std::int64_t>(tags->begin(), tags->end()) : std::set<std::int64_t>{};
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(std::optional<std::string_view> language) const {
  if (!language || language->empty()) return defaultPromptId;
  // Returning an optional keeps an id of 0 distinct from a code that is not in the dictionary.
  auto lookUp = [&](const std::string& code) -> std::optional<std::int64_t> {
    const auto found = promptDictionary.find(code);
    if (found == promptDictionary.end()) return std::nullopt;
    return found->second;
  };
  // The untouched code goes first because a key that itself contains "_" could not be found after
  // the replacement below.
  if (auto id = lookUp(std::string(*language))) return *id;
  std::string normalised(*language);
  for (char& c : normalised) {
    if (c == '_') c = '-';
  }
  if (auto id = lookUp(normalised)) return *id;
  const std::vector<std::string_view> pieces = splitAtFirstDash(normalised);
  if (pieces.size() == 2) {
    // "pt_br" is by now "pt-br" and becomes "pt-BR". Everything after the first dash is
    // uppercased, so "en-US-posix" looks for "en-US-POSIX" and, failing that, goes on to "en".
    if (auto id = lookUp(lowercased(pieces[0]) + "-" + uppercased(pieces[1]))) return *id;
  }
  if (!pieces.empty()) {
    if (auto id = lookUp(lowercased(pieces[0]))) return *id;
  }
  return defaultPromptId;
}

}  // namespace aurelo
