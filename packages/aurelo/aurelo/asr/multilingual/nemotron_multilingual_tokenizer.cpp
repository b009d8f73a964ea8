/*
 * Joins the pieces of the ordinary ids and sets language tags apart, with the tag set given at
 * construction deciding which id is which. Word markers are turned into spaces only after joining,
 * because runs of spaces can form across piece borders.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_tokenizer.h"

#include <vector>

#include "aurelo/asr/shared/sentence_piece_text.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

// Only the ASCII space is collapsed. That byte cannot occur inside a multi-byte UTF-8 character,
// so working byte by byte splits none.
std::string collapsingSpaceRuns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// "<es>" names es; a piece not in angle brackets names itself.
std::string languageOfTag(const std::string& piece) {
  // The size test comes first because front and back must not be called on an empty piece.
  if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return piece.substr(1, piece.size() - 2);
  return piece;
}

}  // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(std::make_shared<const Tokenizer>(vocabPath)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
  NemotronMultilingualDecoded decoded;
  std::string joined;
  for (std::int64_t id : ids) {
    if (!langTagTokenIds_.contains(id)) {
      if (std::optional<std::string> piece = rawToken(id)) joined += *piece;
      continue;
    }
    // Later tags are still dropped from the text. A tag without a piece leaves the language unset,
    // so the next tag gets its turn.
    if (decoded.detectedLanguage) continue;
    if (std::optional<std::string> piece = rawToken(id)) decoded.detectedLanguage = languageOfTag(*piece);
  }
  decoded.text = collapsingSpaceRuns(foundation::trimmingWhitespace(spacedWordBoundaries(joined)));
  return decoded;
}

std::optional<std::string> NemotronMultilingualTokenizer::rawToken(std::int64_t id) const {
  const auto found = base_->vocabulary().find(id);
  if (found == base_->vocabulary().end()) return std::nullopt;
  return found->second;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
  const std::string tag = "<" + std::string(language) + ">";
  // The set is walked in ascending order, so the lowest id wins if two tags share a piece.
  for (std::int64_t id : langTagTokenIds_) {
    const auto found = base_->vocabulary().find(id);
    if (found != base_->vocabulary().end() && found->second == tag) return id;
  }
  return std::nullopt;
}

}  // namespace aurelo
