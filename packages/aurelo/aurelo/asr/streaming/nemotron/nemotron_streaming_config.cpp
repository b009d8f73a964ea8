/*
 * Reads the model geometry from metadata.json and refuses sizes that cannot work. read() is
 * lenient and fills gaps with fallbacks; validate() is strict and names the offending key;
 * fromFile() runs one after the other. The validated sizes later become array shapes and copy
 * widths, so the limits here are what keeps those computations in range.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_streaming_config.h"

#include <limits>
#include <string>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/metadata_json.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

using foundation::JSONValue;

// Any one array of the model (a cache, the mel input, a state) stays below
// this many elements: 1 GiB of floats, far above any published model.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 28;

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw ASRError::processingFailed("Invalid metadata.json format: \"" + key + "\" " + why);
}

void requirePositive(const std::string& key, std::int64_t value) {
  if (value <= 0) refuse(key, "must be positive, not " + std::to_string(value));
}

void requireElements(const std::string& key, const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (std::int64_t dimension : shape) {
    if (dimension < 0) refuse(key, "has the negative dimension " + std::to_string(dimension));
    // Dividing before multiplying keeps the product from overflowing: for {1, 1024, 1024, 1024}
    // the count is 2^20 at the last step, above 2^28 / 1024 = 2^18, and is refused. A zero
    // dimension skips the division and makes the count 0.
    if (dimension != 0 && count > kMaxElements / dimension) refuse(key, "is too large");
    count *= dimension;
  }
  if (count > kMaxElements) refuse(key, "is too large");
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::read(const std::filesystem::path& from) {
  const JSONValue document = foundation::parseJSON(foundation::readRegularFile(from));
  if (document.asObject() == nullptr) throw ASRError::processingFailed("Invalid metadata.json format");
  // A value of the wrong type ends up the same as a missing key, without an error.
  auto integer = [&](const char* key, std::int64_t fallback) {
    return exactInteger(document.member(key)).value_or(fallback);
  };
  // A list is taken whole or not at all: one element that is not an exact integer brings back the
  // entire fallback shape.
  auto shape = [&](const char* key, std::vector<std::int64_t> fallback) {
    return integerArray(document.member(key)).value_or(std::move(fallback));
  };
  // This starts with the 2240 ms defaults, and each field is then assigned below. A new field
  // needs its own line here, or it keeps the 2240 ms value while the rest describe 1120 ms.
  NemotronStreamingConfig config;
  config.sampleRate = integer("sample_rate", 16000);
  config.melFeatures = integer("mel_features", 128);
  config.chunkMelFrames = integer("chunk_mel_frames", 112);
  config.chunkMs = integer("chunk_ms", 1120);
  config.preEncodeCache = integer("pre_encode_cache", 9);
  config.totalMelFrames = integer("total_mel_frames", 121);
  config.vocabSize = integer("vocab_size", 1024);
  config.blankIdx = integer("blank_idx", 1024);
  config.encoderDim = integer("encoder_dim", 1024);
  config.decoderHidden = integer("decoder_hidden", 640);
  config.decoderLayers = integer("decoder_layers", 2);
  config.cacheChannelShape = shape("cache_channel_shape", {1, 24, 70, 1024});
  config.cacheTimeShape = shape("cache_time_shape", {1, 24, 1024, 8});
  return config;
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& from) {
  // Errors from reading and parsing pass through unchanged; validation sees a config in which the
  // fallbacks are already filled in.
  NemotronStreamingConfig config = read(from);
  config.validate();
  return config;
}

void NemotronStreamingConfig::validate() const {
  requirePositive("mel_features", melFeatures);
  requirePositive("chunk_mel_frames", chunkMelFrames);
  if (preEncodeCache < 0) refuse("pre_encode_cache", "must not be negative, not " + std::to_string(preEncodeCache));
  // prependMelCachePure subtracts the cache from the total, so a smaller total would leave a
  // negative number of columns for new frames.
  if (totalMelFrames < preEncodeCache)
    refuse("total_mel_frames", "must hold the " + std::to_string(preEncodeCache) + " cached frames, not " +
                                   std::to_string(totalMelFrames));
  requirePositive("decoder_hidden", decoderHidden);
  requirePositive("decoder_layers", decoderLayers);
  // The recogniser narrows the blank id to int32_t for its last token, so a larger one would
  // change value there.
  if (blankIdx < std::numeric_limits<std::int32_t>::min() || blankIdx > std::numeric_limits<std::int32_t>::max())
    refuse("blank_idx", "is outside 32 bits: " + std::to_string(blankIdx));
  // The chunk in samples, and each array the recogniser makes from these sizes.
  requireElements("chunk_mel_frames", {chunkMelFrames, 160});
  // One frame more than the chunk, because the mel extractor returns chunkMelFrames + 1 columns.
  // The check above has already bounded chunkMelFrames, so the addition cannot overflow.
  requireElements("mel_features", {melFeatures, chunkMelFrames + 1});
  requireElements("total_mel_frames", {melFeatures, totalMelFrames});
  requireElements("decoder_hidden", {decoderLayers, decoderHidden});
  requireElements("cache_channel_shape", cacheChannelShape);
  requireElements("cache_time_shape", cacheTimeShape);
}

}  // namespace aurelo
