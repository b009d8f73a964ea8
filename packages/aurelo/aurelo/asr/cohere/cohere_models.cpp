// Loading the Cohere models and vocabulary, and turning token ids into text.
#include "aurelo/asr/cohere/cohere_pipeline.h"

#include <optional>

#include "aurelo/asr/cohere/cohere_asr_error.h"
#include "aurelo/asr/shared/sentence_piece_text.h"
#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/download/model_names.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/unicode.h"

namespace aurelo {

namespace fs = std::filesystem;

namespace {

// The static is built on first use, and the language makes that initialisation safe across
// threads.
const AppLogger& logger() {
  static const AppLogger instance("CoherePipeline");
  return instance;
}

// Expects one JSON object with token ids as keys and pieces as values. A value that is not a
// string fails the whole load, whereas a key that does not parse as a decimal id is skipped.
CoherePipeline::Vocabulary loadVocabulary(const fs::path& vocabDir) {
  const fs::path path = vocabDir / "vocab.json";
  const foundation::JSONValue document = foundation::parseJSON(foundation::readRegularFile(path));
  const foundation::JSONObject* object = document.asObject();
  if (!object) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  CoherePipeline::Vocabulary vocabulary;
  for (const auto& [key, value] : *object) {
    const std::string* piece = value.asString();
    if (!piece) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    if (const auto id = Tokenizer::decimalId(key)) vocabulary.emplace(*id, *piece);
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xNN>" stands for one byte of UTF-8.
std::optional<unsigned char> parseByteFallback(std::string_view piece) {
  // The length test comes first because it makes indices 3 and 4 readable. "<0xE2>" gives 14 * 16
  // + 2 = 226, and anything not of this form is treated as ordinary text by the caller.
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
  const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

}  // namespace

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile
                                       : ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile;
}

std::string_view CoherePipeline::caseName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "v2" : "v1";
}

// The decoder's path is tested before either model is loaded, so a wrong variant fails without
// first paying for the encoder. The vocabulary comes last and can still fail the call with its own
// error.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        coreml::MLComputeUnits computeUnits) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path encoderPath = encoderDir / ModelNames::CohereTranscribe::encoderCompiledFile;
  const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
  // With an error code, exists() reports a file system error as false instead of throwing, so the
  // caller gets modelNotFound in that case too.
  std::error_code ignored;
  if (!fs::exists(decoderPath, ignored))
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                        std::string(caseName(decoderVariant)) + ").");
  LoadedModels models;
  models.decoderVariant = decoderVariant;
  logger().info("Loading encoder from " + encoderPath.string());
  models.encoder = coreml::MLModel::load(encoderPath, configuration);
  logger().info("Loading decoder from " + decoderPath.string());
  models.decoder = coreml::MLModel::load(decoderPath, configuration);
  // decodeCacheExternal() passes the caches in by name at every step. A decoder without this input
  // cannot be driven that way, so it is refused here rather than at the first prediction.
  if (!models.decoder->modelDescription().inputDescriptionsByName.contains("k_cache_0"))
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing k_cache_0).");
  models.vocabulary = loadVocabulary(vocabDir);
  return models;
}

// Joins the pieces of ordinary tokens and drops control tokens. Byte tokens are collected first,
// because one character may span several of them and no single byte can be decoded alone.
std::string CoherePipeline::convertTokensToText(std::span<const int> tokens, const Vocabulary& vocabulary) {
  std::string text, pending;
  // Repairs a whole run of bytes at once: 0xC3 followed by 0xA9 becomes one "é", while repairing
  // each byte separately would spoil both.
  const auto flush = [&] {
    text += foundation::repairUTF8(pending);
    pending.clear();
  };
  for (const int id : tokens) {
    // Ids up to and including startToken never reach the text, whatever the vocabulary holds for
    // them.
    if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
    const auto entry = vocabulary.find(id);
    // Skipped tokens do not flush, so bytes on either side of one still form a single run.
    if (entry == vocabulary.end() || entry->second.empty() || entry->second.starts_with("<|")) continue;
    if (const auto byte = parseByteFallback(entry->second)) {
      pending.push_back(static_cast<char>(*byte));
      continue;
    }
    // Pending bytes must go out before this piece, or they would land after it in the text.
    flush();
    text += entry->second;
  }
  // The text may end in byte tokens, which no later piece would flush.
  flush();
  text = spacedWordBoundaries(text);
  // Trims spaces and tabs only. Text made up of nothing else comes back empty, which also keeps
  // npos out of substr().
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace aurelo
