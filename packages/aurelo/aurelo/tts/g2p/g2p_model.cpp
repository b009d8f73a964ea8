/*
 * Turns a written word into phonemes with an encoder and decoder model pair. The first request
 * loads the vocabulary and both models; later ones find them in place. Each request then copies
 * the loaded state out under a lock, maps the word's characters to ids, runs the encoder once and
 * the decoder once per output token, and maps the resulting ids back to phoneme text. Failures to
 * load or predict are thrown, except that a load failure in a CI environment gives an absent
 * result.
 */
#include "aurelo/tts/g2p/g2p_model.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "coreml/ml_feature.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Error = G2PModel::G2PModelError;

// Accepts a JSON number written as a whole double, so 2.0 gives 2 and 2.5 gives nothing. The 9e18
// bound lies below the int64_t limit of about 9.22e18, which keeps the cast defined.
std::optional<int64_t> integer(const foundation::JSONValue& value) {
  if (const auto* i = value.asInt()) return *i;
  if (const auto* d = value.asDouble())
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9e18) return int64_t(*d);
  return std::nullopt;
}

// Throws instead of narrowing, since a wrapped id would silently name another token.
int32_t tokenId(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw Error(Error::Kind::vocabLoadFailed, "token id " + std::to_string(value) + " does not fit 32 bits");
  return int32_t(value);
}

// Row i may look at columns 0 to i; later ones get -10000 so that attention to them all but
// vanishes. For length 3, row 1 is 0, 0, -10000. Values are written by flat row-major index.
std::shared_ptr<coreml::MLMultiArray> causalMask(int64_t length) {
  auto mask = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, length, length},
                                                     coreml::MLMultiArrayDataType::float32);
  for (int64_t i = 0; i < length; ++i)
    for (int64_t j = 0; j < length; ++j) mask->setValue(i * length + j, j <= i ? 0.0 : -10000.0);
  return mask;
}

// The two vocabularies and the special ids of "g2p_vocab.json".
struct Vocabulary {
  std::map<std::string, int32_t> graphemeToId;
  std::map<int64_t, std::string> idToPhoneme;
  // These values stay in force when the file has no such key or holds something other than an
  // integer there.
  int32_t bos = 1, eos = 2, unk = 3;
};

Vocabulary readVocabulary(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Error(Error::Kind::vocabLoadFailed, "g2p_vocab.json not found at " + file.string());
  const foundation::JSONValue root = foundation::parseJSON(foundation::readRegularFile(file));
  // A missing key and a value of another type both end as null, so the one check below covers
  // them.
  const auto* graphemes = root.member("grapheme_to_id") ? root.member("grapheme_to_id")->asObject() : nullptr;
  const auto* phonemes = root.member("id_to_phoneme") ? root.member("id_to_phoneme")->asObject() : nullptr;
  if (!root.asObject() || !graphemes || !phonemes) throw Error(Error::Kind::vocabLoadFailed, "invalid JSON structure");
  Vocabulary vocabulary;
  // The id is checked before the key, so a bad value fails the load even where a key of several
  // characters would have been skipped.
  for (const auto& [key, value] : *graphemes) {
    const auto id = integer(value);
    if (!id) throw Error(Error::Kind::vocabLoadFailed, "invalid JSON structure");
    // Characters compare under canonical equivalence: keys and lookups are NFC.
    if (ttstext::characters(key).size() == 1)
      vocabulary.graphemeToId[foundation::normalizeNFC(key)] = tokenId(*id);
  }
  for (const auto& [key, value] : *phonemes) {
    const auto* text = value.asString();
    if (!text) throw Error(Error::Kind::vocabLoadFailed, "invalid JSON structure");
    // JSON object keys are text, so the id has to be parsed; an entry whose key is not an integer
    // is skipped.
    if (const auto id = ttstext::parseInteger(key)) vocabulary.idToPhoneme[*id] = *text;
  }
  // The pointers lead into the local vocabulary, so the loop writes straight into the object that
  // is returned.
  const std::pair<const char*, int32_t*> specials[] = {
      {"bos_token_id", &vocabulary.bos}, {"eos_token_id", &vocabulary.eos}, {"unk_token_id", &vocabulary.unk}};
  for (const auto& [key, target] : specials)
    if (const auto* member = root.member(key))
      if (const auto id = integer(*member)) *target = tokenId(*id);
  return vocabulary;
}

// Presence alone counts: CI=false is also treated as a CI environment.
bool ciEnvironment() { return std::getenv("CI") != nullptr; }

}  // namespace

std::string G2PModel::G2PModelError::description() const {
  switch (kind_) {
    case Kind::vocabLoadFailed: return "Failed to load G2P g2p_vocab.json: " + detail_;
    case Kind::modelLoadFailed: return "Failed to load G2P CoreML model: " + detail_;
    case Kind::encoderPredictionFailed: return "G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "G2P decoder prediction failed.";
  }
  return {};
}

namespace g2p {

// Shape {1, n}: a batch of one sequence.
std::shared_ptr<coreml::MLMultiArray> int32Row(const std::vector<int32_t>& values) {
  auto array = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, int64_t(values.size())},
                                                      coreml::MLMultiArrayDataType::int32);
  for (size_t i = 0; i < values.size(); ++i) array->setValue(int64_t(i), values[i]);
  return array;
}

// Null stands for both a missing provider and a missing feature, so callers need a single test.
std::shared_ptr<coreml::MLMultiArray> multiArrayOutput(const std::shared_ptr<coreml::MLFeatureProvider>& provider,
                                                       const std::string& name) {
  if (!provider) return nullptr;
  auto value = provider->featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// Rows lie on the second-last axis and the axes before it stay at index 0. For shape {1, 3, V} and
// row 2 it compares [0, 2, 0] to [0, 2, V-1].
int64_t argmaxOfRow(const coreml::MLMultiArray& logits, int64_t row) {
  const auto& shape = logits.shape();
  if (shape.size() < 2 || shape[0] < 1 || row < 0 || row >= shape[shape.size() - 2])
    throw Error(Error::Kind::decoderPredictionFailed);
  std::vector<int64_t> index(shape.size(), 0);
  index[shape.size() - 2] = row;
  double best = -std::numeric_limits<double>::infinity();
  int64_t bestIndex = 0;
  for (int64_t v = 0; v < shape.back(); ++v) {
    index.back() = v;
    const double value = logits.value(index);
    // The strict comparison gives a tie to the lower index and never lets a NaN win. If nothing
    // wins, the result is 0.
    if (value > best) {
      best = value;
      bestIndex = v;
    }
  }
  return bestIndex;
}

}  // namespace g2p

using g2p::int32Row;
using g2p::multiArrayOutput;

G2PModel::G2PModel(FolderResolver folder) : folder_(std::move(folder)) {}

G2PModel& G2PModel::shared() {
  static G2PModel instance;
  return instance;
}

fs::path G2PModel::defaultFolder() { return TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

// loadMutex_ is held throughout, so a second caller waits and then finds the work done. mutex_
// guards the fields and is taken only briefly, always after loadMutex_ here, so snapshot() is not
// blocked while files are read.
void G2PModel::loadIfNeeded() {
  std::lock_guard load(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    if (graphemeToId_ && encoder_ && decoder_) return;
  }
  const fs::path folder = folder_();
  Vocabulary vocabulary = readVocabulary(folder / "g2p_vocab.json");
  logger_.info("Loaded G2P vocab (" + std::to_string(vocabulary.graphemeToId.size()) + " graphemes, " +
               std::to_string(vocabulary.idToPhoneme.size()) + " phonemes)");
  {
    // The vocabulary is stored before the models exist. If loading a model then throws, the check
    // at the top still finds a part missing and the next call starts again from the vocabulary
    // file.
    std::lock_guard lock(mutex_);
    graphemeToId_ = std::move(vocabulary.graphemeToId);
    idToPhoneme_ = std::move(vocabulary.idToPhoneme);
    bosTokenId_ = vocabulary.bos;
    eosTokenId_ = vocabulary.eos;
    unkTokenId_ = vocabulary.unk;
  }
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
  const char* bundles[2] = {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
  std::error_code ec;
  // Both bundles are looked for before either is loaded, so a missing decoder is reported without
  // first loading the encoder.
  for (const char* bundle : bundles)
    if (!fs::exists(folder / bundle, ec))
      throw Error(Error::Kind::modelLoadFailed, std::string(bundle) + " not found at " + (folder / bundle).string());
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
  logger_.info("Loaded G2P CoreML models");
}

// Copies everything under one lock, so a request works on its own maps and ids and holds no lock
// during prediction. Absent until all the parts are loaded.
std::optional<G2PModel::Loaded> G2PModel::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;
  return Loaded{*graphemeToId_, *idToPhoneme_, bosTokenId_, eosTokenId_, unkTokenId_, encoder_, decoder_};
}

// Greedy decoding: each step feeds the whole sequence so far and appends the best next token. The
// result starts with the bos id and does not contain the eos id.
std::vector<int32_t> G2PModel::decode(const Loaded& loaded, const std::vector<int32_t>& ids) const {
  using coreml::MLFeatureValue;
  std::shared_ptr<coreml::MLFeatureProvider> encoded;
  try {
    encoded = loaded.encoder->prediction(coreml::MLDictionaryFeatureProvider(
        {{"input_ids", MLFeatureValue::featureValue(int32Row(ids))}}));
  } catch (const foundation::Error&) {
    throw Error(Error::Kind::encoderPredictionFailed);
  }
  const auto hidden = multiArrayOutput(encoded, "encoder_hidden_states");
  if (!hidden) throw Error(Error::Kind::encoderPredictionFailed);
  std::vector<int32_t> tokens = {loaded.bos};
  // The step limit ends a sequence that never produces eos; the tokens gathered by then are
  // returned without an error.
  for (int step = 0; step < kMaxDecodeSteps; ++step) {
    const int64_t length = int64_t(tokens.size());
    std::vector<int32_t> positions(tokens.size());
    // Positions count from 2, so three tokens get 2, 3, 4. Their number must grow with the tokens
    // and the mask.
    for (size_t j = 0; j < positions.size(); ++j) positions[j] = int32_t(j + 2);
    std::shared_ptr<coreml::MLFeatureProvider> step_outputs;
    try {
      step_outputs = loaded.decoder->prediction(coreml::MLDictionaryFeatureProvider(
          {{"decoder_input_ids", MLFeatureValue::featureValue(int32Row(tokens))},
           {"encoder_hidden_states", MLFeatureValue::featureValue(hidden)},
           {"position_ids", MLFeatureValue::featureValue(int32Row(positions))},
           {"causal_mask", MLFeatureValue::featureValue(causalMask(length))}}));
    } catch (const foundation::Error&) {
      throw Error(Error::Kind::decoderPredictionFailed);
    }
    const auto logits = multiArrayOutput(step_outputs, "logits");
    if (!logits) throw Error(Error::Kind::decoderPredictionFailed);
    // The last row scores the token that follows the sequence; at the first step that is row 0.
    const int64_t best = g2p::argmaxOfRow(*logits, length - 1);
    if (best == loaded.eos) break;
    tokens.push_back(int32_t(best));
  }
  return tokens;
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
  try {
    loadIfNeeded();
  } catch (const std::exception&) {
    // Only load failures are softened in CI. Prediction errors from decode() below reach the
    // caller everywhere.
    if (!ciEnvironment()) throw;
    logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
    return std::nullopt;
  }
  const auto loaded = snapshot();
  if (!loaded) return std::nullopt;
  // Mirrors the word as bos, one id per character, eos: a three-character word gives five ids. An
  // unknown character becomes unk, so it still holds its place.
  std::vector<int32_t> ids = {loaded->bos};
  for (const auto& character : ttstext::characters(word)) {
    auto it = loaded->graphemeToId.find(foundation::normalizeNFC(character));
    ids.push_back(it != loaded->graphemeToId.end() ? it->second : loaded->unk);
  }
  ids.push_back(loaded->eos);
  std::vector<std::string> phonemes;
  for (int32_t id : decode(*loaded, ids)) {
    // Drops the special ids, among them the bos that decode() puts first, as well as id 0. An id
    // with no phoneme text is passed over below.
    if (id == 0 || id == loaded->bos || id == loaded->eos || id == loaded->unk) continue;
    auto it = loaded->idToPhoneme.find(id);
    if (it != loaded->idToPhoneme.end()) phonemes.push_back(it->second);
  }
  // An empty list is never returned; a word without phonemes gives an absent result.
  if (phonemes.empty()) return std::nullopt;
  return phonemes;
}

}  // namespace aurelo
