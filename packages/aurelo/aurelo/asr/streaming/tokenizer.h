#pragma once
// Tokenizer: token id to piece table read from a model's "vocab.json" (one
// JSON object of decimal id text to SentencePiece-style piece, where U+2581
// stands for a space), and the rule that turns ids into text.
// Immutable after construction; safe to share between threads.
// The constructor throws the file reader's or the JSON parser's error
// unchanged, and ASRError::processingFailed for a document that is not an
// object of string values.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelo {

class Tokenizer {
 public:
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // The document exactly as read: id text to piece.
  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  const std::unordered_map<int64_t, std::string>& vocabulary() const { return idToToken_; }

  std::optional<std::string> piece(int64_t forId) const;
  std::optional<std::string> rawToken(int64_t forId) const { return piece(forId); }

  // Pieces of the known ids concatenated, every U+2581 made a space, spaces
  // and tabs trimmed at both ends. Unknown ids contribute nothing.
  std::string decode(const std::vector<int>& ids) const;
  static std::string decode(const std::vector<int>& ids, const std::unordered_map<int64_t, std::string>& table);
  // Concatenated pieces as text: every U+2581 a space, spaces and tabs
  // trimmed at both ends.
  static std::string pieceText(std::string_view joined);

  // The id a vocabulary key names: an optional sign, then the digits 0-9
  // only, within the 64-bit range; nullopt for any other key.
  static std::optional<int64_t> decimalId(std::string_view key);

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<int64_t, std::string> idToToken_;
};

}  // namespace aurelo
