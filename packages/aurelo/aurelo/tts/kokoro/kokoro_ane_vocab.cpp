/*
 * Turns phoneme text into the framed id sequence a model stage takes as input. load() reads a JSON
 * object, filters its members and hands the surviving map to the constructor; encode() then splits
 * text with the same character splitter and looks each piece up. Both sides normalise to NFC, so a
 * letter with a separate combining accent finds the entry of its single-code-point form. A change
 * to the splitting or normalising on one side has to be made on the other too.
 */
#include "aurelo/tts/kokoro/kokoro_ane_vocab.h"

#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "aurelo/tts/kokoro/kokoro_ane_constants.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

// A JSON number that converts exactly to an integer (3 and 3.0; not 2.5).
std::optional<int64_t> exactInteger(const foundation::JSONValue& value) {
  if (const auto* i = value.asInt()) return *i;
  if (const auto* d = value.asDouble()) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    // Casting a double beyond the 64-bit range is undefined, so large magnitudes stop here. The
    // sign is lost, yet -1e19 still ends in load()'s range error.
    if (std::fabs(*d) > 9.0e18) return std::numeric_limits<int64_t>::max();  // surely outside 32 bits
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) throw KokoroAneError::vocabMissing(url);
  const foundation::JSONValue root = foundation::parseJSON(foundation::readRegularFile(url));
  const auto* object = root.asObject();
  if (!object) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");
  Map map;
  for (const auto& [name, value] : *object) {
    if (ttstext::characters(name).size() != 1) continue;
    const auto id = exactInteger(value);
    if (!id) continue;
    // An id the first stage cannot take would be silently wrapped: refuse the file.
    if (*id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
      throw KokoroAneError::vocabParseFailed(url, "id of '" + name + "' does not fit a 32-bit integer");
    // Characters compare under canonical equivalence: keys and lookups are NFC.
    map[foundation::normalizeNFC(name)] = static_cast<int32_t>(*id);
  }
  return KokoroAneVocab(std::move(map));
}

std::vector<int32_t> KokoroAneVocab::encode(const std::string& phonemes) const {
  const auto characters = ttstext::characters(phonemes);
  // The limit counts characters before lookup, so 511 unknown ones are refused although they would
  // add no ids.
  if (characters.size() > size_t(KokoroAneConstants::maxPhonemeLength))
    throw KokoroAneError::phonemeSequenceTooLong(long(characters.size()));
  std::vector<int32_t> ids;
  ids.reserve(characters.size() + 2);
  ids.push_back(KokoroAneConstants::bosTokenId);
  for (const auto& character : characters) {
    auto it = map_.find(foundation::normalizeNFC(character));
    if (it != map_.end()) ids.push_back(it->second);
  }
  ids.push_back(KokoroAneConstants::eosTokenId);
  return ids;
}

}  // namespace aurelo
