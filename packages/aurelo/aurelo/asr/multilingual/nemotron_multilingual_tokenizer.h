#pragma once
// NemotronMultilingualTokenizer: turns the ids the multilingual recogniser
// emits into text. Language-tag tokens ("<es>" and the like, whose ids the
// model metadata lists) are dropped from the text; the first one that has a
// piece names the detected language.
//
// Immutable once built; recognisers sharing loaded models share one, from any
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "aurelo/asr/streaming/tokenizer.h"

namespace aurelo {

struct NemotronMultilingualDecoded {
  std::string text;
  std::optional<std::string> detectedLanguage;  // without its angle brackets

  friend bool operator==(const NemotronMultilingualDecoded&, const NemotronMultilingualDecoded&) = default;
};

class NemotronMultilingualTokenizer {
 public:
  // Reads "tokenizer.json" at `vocabPath`; throws whatever Tokenizer throws.
  NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

  // Never fails; ids the table lacks contribute nothing.
  NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
  // The piece exactly as stored, or absent.
  std::optional<std::string> rawToken(std::int64_t id) const;
  // The id of the tag "<" + language + ">" (the code as given), or absent.
  std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

  const Tokenizer& base() const { return *base_; }
  const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

 private:
  std::shared_ptr<const Tokenizer> base_;
  std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace aurelo
