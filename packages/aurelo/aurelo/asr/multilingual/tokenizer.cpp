#include "aurelo/asr/multilingual/tokenizer.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "aurelo/asr/asr_error.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

// "+12", "-3" and "007" read as ids; "", "+", "1.0", " 1" and values past 64 bits do not.
std::optional<std::int64_t> decimalId(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  const std::string_view parsed = key.front() == '+' ? digits : key;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), id);
  if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return id;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const foundation::JSONValue document = foundation::parseJSON(foundation::readFile(vocabPath));
  const foundation::JSONObject* object = document.asObject();
  if (object == nullptr) throw ASRError::processingFailed("Invalid vocabulary format: " + vocabPath.string());
  for (const auto& [key, value] : *object) {
    const std::string* piece = value.asString();
    if (piece == nullptr) {
      throw ASRError::processingFailed("Invalid vocabulary format: " + vocabPath.string());
    }
    vocab_.emplace(key, *piece);
  }
  // Keys come in byte order, so of two spellings of one id ("7", "+7") the later one wins.
  for (const auto& [key, piece] : vocab_) {
    if (std::optional<std::int64_t> id = decimalId(key)) idToToken_[*id] = piece;
  }
}

}  // namespace aurelo
