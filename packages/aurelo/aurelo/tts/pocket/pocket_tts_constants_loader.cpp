/*
 * Reads a language pack's constants and its voices from the pack's constants_bin folder. load()
 * gathers the float arrays and the tokenizer into one bundle, while loadVoice() takes one
 * safetensors file through parseSafetensors, which indexes the tensors by name, and
 * loadVoiceSnapshot, which checks the layers and copies their values out. The index holds
 * positions rather than data, so the file's bytes must stay alive until the copying ends. Numbers
 * are copied byte for byte, which for safetensors assumes a little-endian machine.
 */
#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Built on first use; the language makes concurrent first callers wait until it is ready.
const AppLogger& logger() {
  static const AppLogger instance("PocketTtsConstantsLoader");
  return instance;
}

// Where one tensor's bytes lie. byteOffset counts from the start of the file, not from the start
// of the data section as the header's own offsets do.
struct SafetensorsTensor {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::int64_t byteOffset = 0;
  std::int64_t byteCount = 0;
};

// The caller must make sure that `bytes` holds at least count * 4 bytes, since nothing is checked
// here. Copying into a float vector also avoids reading floats through a char buffer that may not
// be aligned for them.
std::vector<float> floatsOf(const std::string& bytes, std::size_t count) {
  std::vector<float> values(count);
  if (count > 0) std::memcpy(values.data(), bytes.data(), count * sizeof(float));
  return values;
}

// Demands an exact element count: bos_emb with its 32 values needs 128 bytes of floats. `name`
// serves as the label in errors, not as part of the path.
std::vector<float> loadFloatArray(const fs::path& file, std::int64_t expectedCount, const std::string& name) {
  if (!fs::exists(file)) throw LoadError::fileNotFound(name);
  std::string bytes = foundation::readRegularFile(file);
  auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count);
  return floatsOf(bytes, static_cast<std::size_t>(count));
}

std::vector<float> loadFloatArrayMultipleOf(const fs::path& file, std::int64_t rowSize, const std::string& name) {
  if (!fs::exists(file)) throw LoadError::fileNotFound(name);
  std::string bytes = foundation::readRegularFile(file);
  // Without this test an empty file would pass, because a count of 0 is a multiple of any row
  // size.
  if (bytes.size() < 4) throw LoadError::invalidSize(name, rowSize, 0);
  auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count % rowSize != 0) throw LoadError::invalidSize(name, rowSize, count);
  return floatsOf(bytes, static_cast<std::size_t>(count));
}

// A missing file is a normal outcome and gives nullopt, but a file that is present with the wrong
// number of values still throws.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& folder) {
  fs::path file = folder / "bos_before_voice.bin";
  if (!fs::exists(file)) {
    logger().debug(
        "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
        "language pack is updated");
    return std::nullopt;
  }
  return loadFloatArray(file, PocketTtsConstants::transformerDim, "bos_before_voice");
}

std::string listText(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// The integer value of a JSON number; absent for other kinds and for
// doubles outside the 64-bit range.
std::optional<std::int64_t> integerOf(const foundation::JSONValue& value) {
  if (const auto* i = value.asInt()) return *i;
  if (const auto* d = value.asDouble()) {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // Fractions are cut off by the cast: 2.5 becomes 2.
    if (!(*d > -9.2e18 && *d < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Reads the safetensors layout: eight bytes of header length, a JSON header, then the data
// section. Each entry's span is checked against the file size before it is stored, so later code
// can use byteOffset and byteCount without repeating that check.
std::map<std::string, SafetensorsTensor> parseSafetensors(const std::string& data, const std::string& fileLabel) {
  const std::string prefix = fileLabel + ".safetensors: ";
  const auto size = static_cast<std::int64_t>(data.size());
  if (size < 8) throw LoadError::invalidSize(prefix + "too small", 8, size);
  std::uint64_t header = 0;
  // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 00 ... (hex)
  // give 0x0110 = 272. The unsigned char cast keeps bytes of 0x80 and above from being
  // sign-extended.
  for (int i = 7; i >= 0; --i) header = header << 8 | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  if (header > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw LoadError::invalidSize(prefix + "header length " + std::to_string(header) + " exceeds Int.max",
                                 std::numeric_limits<std::int64_t>::max(), size);
  }
  const auto headerLength = static_cast<std::int64_t>(header);
  // Subtracting from size, which is at least 8 here, avoids the overflow that adding 8 to a huge
  // headerLength could cause.
  if (headerLength > size - 8) throw LoadError::invalidSize(prefix + "header overflow", size, headerLength);

  foundation::JSONValue root;
  try {
    root = foundation::parseJSON(std::string_view(data).substr(8, static_cast<std::size_t>(headerLength)));
  } catch (const foundation::Error& error) {
    // Parser errors are turned into LoadError so that the message names the file concerned.
    throw LoadError::malformed(prefix + "header JSON parse failed: " + error.description());
  }
  const foundation::JSONObject* object = root.asObject();
  if (object == nullptr) throw LoadError::malformed(prefix + "header is not a JSON object");

  std::map<std::string, SafetensorsTensor> tensors;
  const std::int64_t dataStart = 8 + headerLength;
  for (const auto& [key, value] : *object) {
    // The format reserves this key for free-form text about the file; it describes no tensor.
    if (key == "__metadata__") continue;
    const foundation::JSONObject* entry = value.asObject();
    // A member that is not an object is skipped, whereas an object lacking one of the three fields
    // below is an error.
    if (entry == nullptr) continue;
    auto field = [&](const char* name) -> const foundation::JSONValue* {
      auto found = entry->find(name);
      return found == entry->end() ? nullptr : &found->second;
    };
    const auto* dtype = field("dtype") ? field("dtype")->asString() : nullptr;
    const auto* shape = field("shape") ? field("shape")->asArray() : nullptr;
    const auto* offsets = field("data_offsets") ? field("data_offsets")->asArray() : nullptr;
    if (dtype == nullptr || shape == nullptr || offsets == nullptr || offsets->size() != 2) {
      throw LoadError::malformed(prefix + "malformed entry '" + key + "'");
    }
    SafetensorsTensor tensor{*dtype, {}, 0, 0};
    for (const auto& dimension : *shape) {
      auto value = integerOf(dimension);
      if (!value) throw LoadError::malformed(prefix + "bad shape for '" + key + "'");
      tensor.shape.push_back(*value);
    }
    auto begin = integerOf((*offsets)[0]);
    auto end = integerOf((*offsets)[1]);
    // A negative begin would point into the header: outside the format.
    if (!begin || !end || *begin < 0) throw LoadError::malformed(prefix + "bad offsets for '" + key + "'");
    // Equal offsets are accepted and describe an empty tensor.
    if (*begin > *end) throw LoadError::invalidSize(prefix + "negative span for '" + key + "'", *begin, *end);
    // Spans reaching past the file (or the 64-bit range) are refused before
    // any sum can overflow.
    if (*end > size - dataStart) {
      // The reach is only for the error text, and it saturates instead of overflowing. With a file
      // of 100 bytes and a header of 52, dataStart is 60, so an end of 40 is still accepted while
      // 50 is reported as reaching 110.
      std::int64_t reach = *end > std::numeric_limits<std::int64_t>::max() - dataStart
                               ? std::numeric_limits<std::int64_t>::max()
                               : dataStart + *end;
      throw LoadError::invalidSize(prefix + "tensor '" + key + "' overflows file", size, reach);
    }
    tensor.byteOffset = dataStart + *begin;
    tensor.byteCount = *end - *begin;
    tensors[key] = std::move(tensor);
  }
  return tensors;
}

// The layer index and kind of a tensor name, or nothing for other names.
std::optional<std::pair<std::int64_t, bool>> layerEntry(const std::string& name) {
  static const std::string kPrefix = "transformer.layers.";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::size_t dot = name.find('.', kPrefix.size());
  if (dot == std::string::npos) return std::nullopt;
  auto index = ttstext::parseInteger(std::string_view(name).substr(kPrefix.size(), dot - kPrefix.size()));
  if (!index) return std::nullopt;
  // The remainder keeps its leading dot, so the suffixes below start with one.
  std::string_view rest = std::string_view(name).substr(dot);
  if (rest == ".self_attn/cache") return std::pair{*index, true};
  if (rest == ".self_attn/offset") return std::pair{*index, false};
  return std::nullopt;
}

// std::map iterates in ascending key order, so the result is sorted. The comparison and the gap
// check in loadVoiceSnapshot depend on that.
std::vector<std::int64_t> keysOf(const std::map<std::int64_t, const SafetensorsTensor*>& map) {
  std::vector<std::int64_t> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Validates in stages, each relying on the one before: caches exist, offsets cover the same
// layers, indices run from 0 without gaps, and then shapes and types fit. The pointers in both
// maps refer to elements of `tensors`, which must therefore live and stay unchanged until the
// function returns.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const fs::path& file, const std::string& voiceName) {
  const std::string data = foundation::readRegularFile(file);
  const std::map<std::string, SafetensorsTensor> tensors = parseSafetensors(data, voiceName);
  const std::string prefix = voiceName + ".safetensors: ";

  std::map<std::int64_t, const SafetensorsTensor*> caches;
  std::map<std::int64_t, const SafetensorsTensor*> offsets;
  for (const auto& [name, tensor] : tensors) {
    auto entry = layerEntry(name);
    if (!entry) continue;
    (entry->second ? caches : offsets)[entry->first] = &tensor;
  }
  if (caches.empty()) throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
  std::vector<std::int64_t> cacheIndices = keysOf(caches);
  std::vector<std::int64_t> offsetIndices = keysOf(offsets);
  // Equal lists guarantee that offsets.at(index) finds an entry for every cache in the loop below.
  if (cacheIndices != offsetIndices) {
    throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + listText(cacheIndices) +
                               ", offsets: " + listText(offsetIndices) + ")");
  }
  for (std::size_t j = 0; j < cacheIndices.size(); ++j) {
    auto expected = static_cast<std::int64_t>(j);
    // In a sorted list without gaps the value at position j is j. Layers 0, 1, 3 fail at j = 2
    // with 3 found; a list starting at 1 fails at j = 0.
    if (cacheIndices[j] != expected) {
      throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(j) + ")",
                                   expected, cacheIndices[j]);
    }
  }

  // Layer 0 exists at this point, because the list is not empty and starts at 0.
  const std::vector<std::int64_t>& firstShape = caches.at(0)->shape;
  // Dimension 2 is left out of the test because it may vary between voices; it becomes
  // cacheSeqLen.
  if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
      firstShape[4] != 64) {
    throw LoadError::malformed(prefix + "unexpected cache shape " + listText(firstShape));
  }

  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = firstShape[2];
  for (const auto& [index, cache] : caches) {
    const std::string layer = std::to_string(index);
    // One cacheSeqLen stands for the whole snapshot, so layers of differing length cannot be
    // accepted.
    if (cache->shape.size() != 5 || cache->shape != firstShape) {
      throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layer + " (" + listText(cache->shape) +
                                 " vs " + listText(firstShape) + ")");
    }
    if (cache->dtype != "F32") {
      throw LoadError::malformed(prefix + "layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
    }
    const SafetensorsTensor* offset = offsets.at(index);
    if (offset->dtype != "I64" || offset->shape != std::vector<std::int64_t>{1}) {
      throw LoadError::malformed(prefix + "layer " + layer + " offset shape/dtype unexpected (" +
                                 listText(offset->shape) + ", " + offset->dtype + ")");
    }
    // The value is one 64-bit integer; a shorter span would read past it.
    if (offset->byteCount < 8) {
      throw LoadError::malformed(prefix + "layer " + layer + " offset span of " + std::to_string(offset->byteCount) +
                                 " bytes is too short");
    }
    PocketTtsVoiceCacheSnapshot::LayerCache entry;
    entry.cache.resize(static_cast<std::size_t>(cache->byteCount / 4));
    if (!entry.cache.empty()) {
      std::memcpy(entry.cache.data(), data.data() + cache->byteOffset, entry.cache.size() * sizeof(float));
    }
    // Copied as bytes because the position inside the file need not be aligned for a 64-bit read.
    std::memcpy(&entry.offset, data.data() + offset->byteOffset, sizeof entry.offset);
    // Layers are visited in ascending order from 0, so the position in snapshot.layers is the
    // layer index.
    snapshot.layers.push_back(std::move(entry));
  }
  return snapshot;
}

}  // namespace

// The text holds just the domain and the numeric code. Names, sizes and details given when the
// error was made do not appear in it, so they have to be read from the error in another way.
std::string LoadError::description() const {
  return "The operation couldn\u2019t be completed. (" + domain() + " error " + std::to_string(code()) + ".)";
}

// The first required piece that is missing or malformed ends the load with an exception, so a
// caller never receives a partly filled bundle. Only bos_before_voice may be absent.
PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
  const fs::path folder = languageRoot / "constants_bin";
  std::vector<float> bos = loadFloatArray(folder / "bos_emb.bin", PocketTtsConstants::latentDim, "bos_emb");
  std::vector<float> table =
      loadFloatArrayMultipleOf(folder / "text_embed_table.bin", PocketTtsConstants::embeddingDim, "text_embed_table");

  const fs::path tokenizerFile = folder / "tokenizer.model";
  if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
  std::string modelBytes = foundation::readRegularFile(tokenizerFile);
  // The optional lets the tokenizer be constructed inside the try block and still be used after
  // it.
  std::optional<SentencePieceTokenizer> tokenizer;
  try {
    tokenizer.emplace(std::span(reinterpret_cast<const std::uint8_t*>(modelBytes.data()), modelBytes.size()));
  } catch (const SentencePieceProto::ParseError& error) {
    throw LoadError::tokenizerLoadFailed(error.description());
  }

  std::optional<std::vector<float>> bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
  std::string packName = languageRoot.filename().string();
  // A path with a trailing separator has an empty filename. For "packs/german/" the parent path is
  // "packs/german", whose filename gives "german" for the log.
  if (packName.empty()) packName = languageRoot.parent_path().filename().string();
  logger().info("Loaded PocketTTS constants from " + packName);
  return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

// The requested voice is first reduced to a file stem, and that stem is used for the path, the
// error labels and the log. The original text appears only when no stem remains.
PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const fs::path& languageRoot) {
  const std::string name = ttstext::voiceFileStem(voice);
  // An empty stem would otherwise lead to a lookup of a file called ".safetensors".
  if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);

  const std::string fileName = name + ".safetensors";
  const fs::path file = languageRoot / "constants_bin" / fileName;
  if (!fs::exists(file)) throw LoadError::fileNotFound(fileName);

  PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(file, name);
  logger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
  // The first two members are left empty and zero; a voice loaded this way is carried by the
  // snapshot alone.
  return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

}  // namespace aurelo
