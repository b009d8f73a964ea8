#pragma once
// MandarinBertTokenizer: a sentence as BERT inputs for the g2pW model, one
// token per character: "[CLS]", the characters, "[SEP]", then "[PAD]" up to
// the sequence length. The vocabulary is g2pW's "vocab.txt", one token per
// line, the id being the zero-based line number (a repeated token keeps its
// last line). Immutable; safe to share between threads. Throws
// MandarinBertTokenizer::LoadError; file reads throw the platform's error.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

class MandarinBertTokenizer {
 public:
  static constexpr std::size_t defaultMaxLength = 512;

  class LoadError : public foundation::Error {
   public:
    enum class Kind { missingSpecialToken, emptyVocab };
    LoadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    // The missing token, or the vocabulary's path.
    const std::string& text() const { return text_; }
    std::string description() const override;
    std::string domain() const override { return "Aurelo.MandarinBertTokenizer.LoadError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    Kind kind_;
    std::string text_;
  };

  struct Encoded {
    std::vector<int32_t> inputIds;       // exactly maxLength
    std::vector<int32_t> attentionMask;  // 1 up to "[SEP]", then 0
    std::vector<int32_t> tokenTypeIds;   // maxLength zeros
    std::vector<std::size_t> tokenPositionForChar;  // character i: i + 1
    bool operator==(const Encoded&) const = default;
  };

  // Looks up "[CLS]", "[SEP]", "[PAD]" and "[UNK]", in this order.
  explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);
  // Reads `vocabFile` only as a regular file (links followed); a FIFO or a
  // device throws foundation::notRegularFile unopened.
  static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);

  // Characters beyond maxLength - 2 are left out; a maxLength below 2 counts
  // as 2. Characters are looked up as they are; unknown ones get "[UNK]".
  Encoded encode(const std::vector<std::string>& chars, std::size_t maxLength = defaultMaxLength) const;

  const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
  int32_t clsId() const { return clsId_; }
  int32_t sepId() const { return sepId_; }
  int32_t padId() const { return padId_; }
  int32_t unkId() const { return unkId_; }

 private:
  std::unordered_map<std::string, int32_t> vocab_;
  int32_t clsId_ = 0;
  int32_t sepId_ = 0;
  int32_t padId_ = 0;
  int32_t unkId_ = 0;
};

}  // namespace aurelo
