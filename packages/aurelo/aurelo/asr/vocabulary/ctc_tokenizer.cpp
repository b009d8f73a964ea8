/*
 * Encodes text into the CTC model's token ids by wrapping a BpeTokenizer. Loading checks for the
 * tokenizer file first, then turns whatever goes wrong while reading it into this class's own
 * error. The encoders differ just in the word-boundary marker, and encodeVariants combines both.
 */
#include "aurelo/asr/vocabulary/ctc_tokenizer.h"

#include <exception>

#include "aurelo/download/download_error.h"
#include "foundation/paths.h"

namespace aurelo {

std::string CtcTokenizer::Error::description() const {
  switch (case_) {
    case Case::tokenizerNotFound: return "tokenizer.json not found at " + path_;
    case Case::missingFile: return "Missing required file '" + detail_ + "' in " + path_;
    case Case::initializationFailed: return "Failed to initialize HuggingFace tokenizer: " + detail_;
    case Case::applicationSupportNotFound: return "Application Support directory not found";
  }
  return {};
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
  // With an error code, exists() returns false instead of throwing, so a folder that cannot be
  // examined is reported as tokenizerNotFound too.
  std::error_code ignored;
  if (!std::filesystem::exists(folder / "tokenizer.json", ignored)) throw Error::tokenizerNotFound(folder);
  try {
    return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
  } catch (const std::exception& error) {
    // Parse errors and format errors alike end up here, so callers handle one error type.
    throw Error::initializationFailed(describe(error));
  }
}

// Bound to the 110M folder; for another variant, pass its folder explicitly.
std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, true);
}

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
  std::vector<std::vector<std::int64_t>> variants{encode(text)};
  std::vector<std::int64_t> bare = encodeWithoutBoundary(text);
  // The marked encoding stays first, and an equal second one is left out so that no sequence is
  // listed twice.
  if (bare != variants.front()) variants.push_back(std::move(bare));
  return variants;
}

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
  const std::filesystem::path support = foundation::paths::applicationSupportDirectory();
  if (support.empty()) throw Error::applicationSupportNotFound();
  return support / "Aurelo" / "Models" / "parakeet-ctc-110m-coreml";
}

}  // namespace aurelo
