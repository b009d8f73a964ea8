/*
 * Turns a word into phoneme characters by running a byte-level encoder once and a decoder step by
 * step. phonemize first makes sure both models are loaded, takes its own references to them, then
 * encodes the tagged word and feeds the decoder its growing output until the end token or the step
 * cap. The resulting ids become bytes again and are split into characters. A language table
 * supplies the tags and maps voice names to languages.
 */
#include "aurelo/tts/g2p/multilingual_g2p_model.h"

#include <cstdlib>
#include <system_error>

#include "aurelo/download/repo.h"
#include "aurelo/tts/g2p/g2p_model.h"
#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "coreml/ml_feature.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Error = MultilingualG2PError;

struct LanguageRow {
  MultilingualG2PLanguage language;
  const char* code;
  const char* voicePrefixes[2];
};

// Rows must stay in the order of the enum's values, because charsiuCode uses the language as an
// index here. A row out of place would silently give the wrong tag.
constexpr LanguageRow kLanguages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

using g2p::int32Row;
using g2p::multiArrayOutput;

// Space separators (category Zs) and tabs.
bool isBlank(const std::string& character) {
  const icu::UnicodeString text = ttstext::toUnicode(character);
  // Steps by code point, so a surrogate pair advances two units. Line feeds are control
  // characters, not Zs, and therefore do not count as blank.
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (c != '\t' && u_charType(c) != U_SPACE_SEPARATOR) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

}  // namespace

std::string charsiuCode(MultilingualG2PLanguage language) { return kLanguages[int(language)].code; }

std::string prefix(MultilingualG2PLanguage language) { return "<" + charsiuCode(language) + ">: "; }

std::optional<MultilingualG2PLanguage> languageFromKokoroVoice(std::string_view voice) {
  const auto characters = ttstext::characters(voice);
  if (characters.size() < 2) return std::nullopt;
  const std::string pair = characters[0] + characters[1];
  for (const auto& row : kLanguages)
    for (const char* p : row.voicePrefixes)
      if (pair == p) return row.language;
  return std::nullopt;
}

std::string MultilingualG2PError::description() const {
  switch (kind_) {
    case Kind::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + detail_;
    case Kind::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
  }
  return {};
}

// Stores the resolver without calling it; the folder is asked for at load time, so a retry after a
// failure resolves it afresh.
MultilingualG2PModel::MultilingualG2PModel(FolderResolver folder) : folder_(std::move(folder)) {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel instance;
  return instance;
}

// Where the catalogue's download of the multilingual repository puts the
// models, so that downloaded models are the ones found.
fs::path MultilingualG2PModel::defaultFolder() {
  return TtsCacheDirectory::ensure() / "Models" / Repo(Repo::multilingualG2p).folderName();
}

void MultilingualG2PModel::ensureModelsAvailable() { loadIfNeeded(); }

void MultilingualG2PModel::loadIfNeeded() {
  // Held for the whole load, so a second caller waits here and then finds both models set in the
  // check below. mutex_ guards just the pointers and is not held during the slow loading.
  std::lock_guard load(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    // Both must be set: if the decoder fails to load, encoder_ is already stored, and the next
    // call has to load the pair again.
    if (encoder_ && decoder_) return;
  }
  const fs::path folder = folder_();
  const char* bundles[2] = {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"};
  // With an error code, exists returns false instead of throwing, so a folder that cannot be
  // examined also ends as modelLoadFailed.
  std::error_code ec;
  for (const char* bundle : bundles)
    if (!fs::exists(folder / bundle, ec))
      throw Error(Error::Kind::modelLoadFailed, std::string(bundle) + " not found at " + (folder / bundle).string());
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
  auto encoder = coreml::MLModel::load(folder / bundles[0], configuration);
  {
    std::lock_guard lock(mutex_);
    encoder_ = encoder;
  }
  auto decoder = coreml::MLModel::load(folder / bundles[1], configuration);
  {
    std::lock_guard lock(mutex_);
    decoder_ = decoder;
  }
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
  try {
    loadIfNeeded();
  } catch (const std::exception&) {
    // Just the presence of the variable matters, not its value. Without it the original exception
    // goes on with its type intact.
    if (!std::getenv("CI")) throw;
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
    return std::nullopt;
  }
  std::shared_ptr<coreml::MLModel> encoder, decoder;
  {
    // The copied pointers keep the models alive while predictions run without the lock.
    std::lock_guard lock(mutex_);
    encoder = encoder_;
    decoder = decoder_;
  }
  if (!encoder || !decoder) return std::nullopt;
  const std::string input = prefix(language) + word;
  std::vector<int32_t> ids;
  // The byte must be unsigned: "é" is 0xC3 0xA9, and 195 becomes id 198, whereas a signed char
  // would give a negative number.
  for (unsigned char byte : input) ids.push_back(int32_t(byte) + byteOffset);
  const auto mask = int32Row(std::vector<int32_t>(ids.size(), 1));
  using coreml::MLFeatureValue;
  std::shared_ptr<coreml::MLFeatureProvider> encoded;
  try {
    encoded = encoder->prediction(coreml::MLDictionaryFeatureProvider(
        {{"input_ids", MLFeatureValue::featureValue(int32Row(ids))}, {"attention_mask", MLFeatureValue::featureValue(mask)}}));
  } catch (const foundation::Error&) {
    throw Error(Error::Kind::encoderPredictionFailed);
  }
  const auto hidden = multiArrayOutput(encoded, "last_hidden_state");
  if (!hidden) throw Error(Error::Kind::encoderPredictionFailed);
  std::vector<int32_t> generated;
  for (int step = 0; step < maxDecodeSteps; ++step) {
    // The whole sequence is fed again at each step, starting with the pad token as the start
    // symbol. Step 0 sends one token and reads logits row 0; after one generated id there are two
    // tokens and row 1 is read.
    std::vector<int32_t> tokens = {padTokenId};
    tokens.insert(tokens.end(), generated.begin(), generated.end());
    std::shared_ptr<coreml::MLFeatureProvider> outputs;
    try {
      outputs = decoder->prediction(coreml::MLDictionaryFeatureProvider(
          {{"decoder_input_ids", MLFeatureValue::featureValue(int32Row(tokens))},
           {"encoder_hidden_states", MLFeatureValue::featureValue(hidden)},
           {"encoder_attention_mask", MLFeatureValue::featureValue(mask)}}));
    } catch (const foundation::Error&) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    const auto logits = multiArrayOutput(outputs, "logits");
    if (!logits) throw Error(Error::Kind::decoderPredictionFailed);
    int64_t best = 0;
    try {
      best = g2p::argmaxOfRow(*logits, int64_t(tokens.size()) - 1);
    } catch (const G2PModel::G2PModelError&) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    // The end token is not stored. Running out of steps is no error: whatever was generated so far
    // is decoded.
    if (best == eosTokenId) break;
    generated.push_back(int32_t(best));
  }
  std::string bytes;
  for (int32_t id : generated)
    if (id >= byteOffset && id <= 255 + byteOffset) bytes += char(id - byteOffset);
  // One broken sequence discards the whole result, not just the bad part. Output made up of blanks
  // alone passes this check and returns an empty list instead of nothing.
  if (bytes.empty() || !foundation::isValidUTF8(bytes)) return std::nullopt;
  std::vector<std::string> phonemes;
  for (const auto& character : ttstext::characters(bytes))
    if (!isBlank(character)) phonemes.push_back(character);
  return phonemes;
}

}  // namespace aurelo
