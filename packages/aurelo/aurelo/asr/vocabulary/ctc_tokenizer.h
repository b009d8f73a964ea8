#pragma once
// CtcTokenizer: the CTC model's BPE tokenizer, found in its model folder, with
// the encodings the vocabulary code needs. Immutable; shared freely.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/asr/vocabulary/bpe_tokenizer.h"
#include "foundation/error.h"

namespace aurelo {

class CtcTokenizer {
 public:
  class Error : public foundation::Error {
   public:
    enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    static Error tokenizerNotFound(const std::filesystem::path& folder) {
      return Error(Case::tokenizerNotFound, folder.string(), {});
    }
    static Error missingFile(std::string name, const std::filesystem::path& folder) {
      return Error(Case::missingFile, folder.string(), std::move(name));
    }
    // Keeps the wrapped error's description, the only part any message shows.
    static Error initializationFailed(std::string underlyingDescription) {
      return Error(Case::initializationFailed, {}, std::move(underlyingDescription));
    }
    static Error applicationSupportNotFound() { return Error(Case::applicationSupportNotFound, {}, {}); }

    Case errorCase() const { return case_; }
    const std::string& path() const { return path_; }
    const std::string& detail() const { return detail_; }

    std::string description() const override;
    std::string domain() const override { return "Aurelo.CtcTokenizer.Error"; }
    int code() const override { return static_cast<int>(case_); }

   private:
    Error(Case c, std::string path, std::string detail) : case_(c), path_(std::move(path)), detail_(std::move(detail)) {}
    Case case_;
    std::string path_;
    std::string detail_;
  };

  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

  // Loads "tokenizer.json" from a CTC model folder. Throws Error.
  static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
  // load(from:) on getCtcModelDirectory().
  static std::shared_ptr<const CtcTokenizer> load();

  // With the word-boundary marker in front.
  std::vector<std::int64_t> encode(std::string_view text) const;
  std::vector<std::int64_t> encodeWithoutBoundary(std::string_view text) const;
  // The encoding with the marker and, when it differs, the one without.
  std::vector<std::vector<std::int64_t>> encodeVariants(std::string_view text) const;

  // Application Support/Aurelo/Models/parakeet-ctc-110m-coreml, whatever variant
  // the caller uses. Throws Error::applicationSupportNotFound.
  static std::filesystem::path getCtcModelDirectory();

  const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

 private:
  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace aurelo
