#pragma once
// BpeTokenizer: a byte-pair-encoding tokenizer read from the "tokenizer.json"
// of a CTC model folder (only the BPE model of that format), used to cut
// vocabulary terms into the CTC model's subword ids. Immutable after loading;
// shared freely between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

class BpeTokenizer {
 public:
  class Error : public foundation::Error {
   public:
    enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    static Error fileNotFound(const std::filesystem::path& url) { return Error(Case::fileNotFound, url.string()); }
    static Error invalidJSON(std::string detail) { return Error(Case::invalidJSON, std::move(detail)); }
    static Error missingField(std::string name) { return Error(Case::missingField, std::move(name)); }
    static Error unsupportedTokenizerType(std::string type) { return Error(Case::unsupportedTokenizerType, std::move(type)); }

    Case errorCase() const { return case_; }
    // The path, detail, field name or type the case carries.
    const std::string& value() const { return value_; }

    std::string description() const override;
    std::string domain() const override { return "Aurelo.BpeTokenizer.Error"; }
    int code() const override { return static_cast<int>(case_); }

   private:
    Error(Case c, std::string value) : case_(c), value_(std::move(value)) {}
    Case case_;
    std::string value_;
  };

  // Reads "tokenizer.json" in `folder`. Throws Error, or the file's read
  // error, or the JSON parser's error unchanged.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

  BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
               std::vector<std::pair<std::string, std::string>> merges,
               std::unordered_map<std::string, std::int64_t> addedTokens);

  // Lower-cases and NFKC-folds `text`, turns spaces into the word-boundary
  // marker (and puts one in front when asked), merges and maps to ids.
  // `addSpecialTokens` has no effect: no special tokens are ever added.
  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens = false,
                                   bool prependWordBoundary = true) const;

  const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }

  static constexpr std::string_view wordBoundary = "\xE2\x96\x81";  // U+2581
  static constexpr std::string_view unknownToken = "<unk>";

 private:
  std::int64_t idFor(const std::string& symbol) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, std::int64_t> addedTokens_;
  // Lowest merge index of each pair, so a pass looks pairs up instead of scanning the list.
  std::map<std::pair<std::string, std::string>, std::size_t> mergeRank_;
};

}  // namespace aurelo
