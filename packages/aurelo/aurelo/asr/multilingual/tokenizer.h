#pragma once
// Tokenizer: the id-to-piece table of a vocabulary file that is one JSON
// object of decimal token ids to pieces ({"0": "<unk>", "1": "▁the", ...}).
//
// Immutable once built; safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

namespace aurelo {

class Tokenizer {
 public:
  // Reads `vocabPath`. Keys that read as decimal 64-bit integers (an optional
  // sign, then digits) become ids; other keys are skipped. Throws the file
  // reader's PlatformError, the JSON reader's JSONError, or
  // ASRError.processingFailed when the document is not one object of texts.
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  const std::unordered_map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace aurelo
