/*
 * Loads a JSON vocabulary into two tables, one with the keys as read and one keyed by the number a
 * key spells, and turns ids back into text. The constructor fills both tables and nothing here
 * changes them later. Decoding concatenates the raw pieces first and converts word marks and trims
 * once, at the end.
 */
#include "aurelo/asr/streaming/tokenizer.h"

#include <charconv>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/shared/sentence_piece_text.h"
#include "aurelo/shared/string_utils.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const auto document = foundation::parseJSON(foundation::readRegularFile(vocabPath));
  const auto* object = document.asObject();
  if (!object) throw ASRError::processingFailed("Vocabulary at " + vocabPath.string() + " is not a JSON object");
  for (const auto& [key, value] : *object) {
    const auto* piece = value.asString();
    if (!piece) {
      throw ASRError::processingFailed("Vocabulary at " + vocabPath.string() + " has a non-string value for \"" +
                                       key + "\"");
    }
    vocab_.emplace(key, *piece);
    // Other keys stay in vocab_ only. emplace keeps the first entry, so of "8" and "+8" the one
    // visited first wins.
    if (const auto id = decimalId(key)) idToToken_.emplace(*id, *piece);
  }
}

std::optional<int64_t> Tokenizer::decimalId(std::string_view key) { return StringUtils::decimalInteger(key); }

std::optional<std::string> Tokenizer::piece(int64_t forId) const {
  const auto found = idToToken_.find(forId);
  if (found == idToToken_.end()) return std::nullopt;
  return found->second;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return decode(ids, idToToken_); }

std::string Tokenizer::decode(const std::vector<int>& ids, const std::unordered_map<int64_t, std::string>& table) {
  std::string joined;
  for (int id : ids) {
    const auto found = table.find(id);
    if (found != table.end()) joined += found->second;
  }
  // Trimming a piece alone would lose word gaps: the mark before "world" must survive in "Hello,
  // world".
  return pieceText(joined);
}

std::string Tokenizer::pieceText(std::string_view joined) {
  const std::string text = spacedWordBoundaries(joined);
  return std::string(StringUtils::trimmed(text, " \t"));
}

}  // namespace aurelo
