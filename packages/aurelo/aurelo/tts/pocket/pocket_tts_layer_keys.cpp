/*
 * Produces per-layer lists of output names in two ways: discover() groups a model's multi-array
 * outputs by shape, orders the groups and checks their sizes, while aneKeys() writes fixed names
 * out directly. Ordering goes through sortByKey, keyed by cacheLayerIndex for caches and by
 * trailingNumber for positions, and both keys read their digits with parseDecimal. Cache and
 * position lists run in parallel by layer, so both must be sorted before they are returned. No
 * state is kept between calls.
 */
#include "aurelo/tts/pocket/pocket_tts_layer_keys.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace aurelo {
namespace {

using Shape = std::vector<int64_t>;

// Shapes are compared as whole vectors, so rank counts as well as size: {1} and {1, 1, 1} both
// hold one element, yet one marks a position and the other the EOS logit.
const Shape kCacheShape = {2, 1, 512, 16, 64};
const Shape kPositionShape = {1};
const Shape kTransformerShape = {1, 1, 1024};
const Shape kEosShape = {1, 1, 1};

// Accepts ASCII digits only, with one leading sign if allowSign is set. Empty text, a lone sign,
// any other character or a value outside int64 gives nullopt rather than a partial result.
std::optional<std::int64_t> parseDecimal(std::string_view digits, bool allowSign) {
  if (digits.empty()) return std::nullopt;
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  bool negative = false;
  if (allowSign && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  for (const char* c = begin; c != end; ++c)
    if (*c < '0' || *c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(begin, end, magnitude);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted
  // after a minus sign and refused without one.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  // The minimum is returned by name because its magnitude does not fit in int64, so it could not
  // be converted first and negated afterwards.
  if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
  return std::int64_t(magnitude);
}

bool isNumberCharacter(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Sorts by (key or the largest integer, name).
void sortByKey(std::vector<std::string>& names, std::optional<std::int64_t> (*key)(std::string_view)) {
  std::stable_sort(names.begin(), names.end(), [key](const std::string& a, const std::string& b) {
    // Names without a key take the largest integer and so go last, ordered among themselves by
    // name: "zeta" and "alpha" end up as alpha, zeta after every numbered cache.
    const std::int64_t ka = key(a).value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t kb = key(b).value_or(std::numeric_limits<std::int64_t>::max());
    if (ka != kb) return ka < kb;
    return a < b;
  });
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                    int expectedLayers,
                                                                                    int actualCaches) {
  return DiscoveryError(Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                                 std::to_string(expectedLayers) + " cache outputs, found " +
                                                 std::to_string(actualCaches));
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                       int cacheCount,
                                                                                       int positionCount) {
  return DiscoveryError(Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                                    std::to_string(cacheCount) + " cache outputs but " +
                                                    std::to_string(positionCount) + " position outputs");
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                           bool hasTransformer,
                                                                                           bool hasEos) {
  return DiscoveryError(Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                                        (hasTransformer ? "true" : "false") +
                                                        ", eos=" + (hasEos ? "true" : "false") + ")");
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
  PocketTtsLayerKeys keys;
  const auto& description = model.modelDescription();
  // The model's own output order, so that a repeated shape resolves the same way every run.
  for (const auto& name : description.outputNames) {
    const auto& feature = description.outputDescriptionsByName.at(name);
    // Outputs that are not multi-arrays carry no shape to compare, and those with an unlisted
    // shape fall through all the branches below; neither kind is an error.
    if (!feature.multiArrayConstraint) continue;
    const Shape& shape = feature.multiArrayConstraint->shape;
    if (shape == kCacheShape) {
      keys.cacheKeys.push_back(name);
    } else if (shape == kPositionShape) {
      keys.positionKeys.push_back(name);
    } else if (shape == kTransformerShape) {
      // A later output of the same shape overwrites an earlier one, here and for the EOS logit, so
      // the last in output order wins.
      keys.transformerOut = name;
    } else if (shape == kEosShape) {
      keys.eosLogit = name;
    }
  }
  sortByKey(keys.cacheKeys, &cacheLayerIndex);
  sortByKey(keys.positionKeys, &trailingNumber);
  // The counts are checked before the flow-LM outputs, so a model with several problems reports
  // the cache count first.
  if (int(keys.cacheKeys.size()) != expectedLayers)
    throw DiscoveryError::shapeMismatch(modelName, expectedLayers, int(keys.cacheKeys.size()));
  // Here the cache count is already known to equal expectedLayers, which is why that value can
  // stand for it in the message.
  if (int(keys.positionKeys.size()) != expectedLayers)
    throw DiscoveryError::positionMismatch(modelName, expectedLayers, int(keys.positionKeys.size()));
  // A conditioning model may own an output that happens to have one of these shapes; dropping both
  // keeps the result independent of that.
  if (kind == ModelKind::cond) {
    keys.transformerOut.reset();
    keys.eosLogit.reset();
  } else if (!keys.transformerOut || !keys.eosLogit) {
    throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(), keys.eosLogit.has_value());
  }
  return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
  PocketTtsLayerKeys keys;
  // Engaged even when layers is zero, because its presence is what marks the split layout.
  keys.vCacheKeys.emplace();
  for (int i = 0; i < layers; ++i) {
    keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
    keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
    keys.positionKeys.push_back("new_position" + std::to_string(i));
  }
  if (kind == ModelKind::flowlm) {
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "is_eos";
  }
  return keys;
}

// Walks back one code point at a time, since stepping by bytes would cut a multi-byte digit in
// half. The run takes in every Unicode number character, so a name ending in "½1" yields the run
// "½1", which parseDecimal refuses, and not the number 1.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
  int32_t start = int32_t(name.size());
  while (start > 0) {
    int32_t previous = start;
    UChar32 c;
    U8_PREV(name.data(), 0, previous, c);
    // A negative c means ill-formed UTF-8, which ends the run just as a letter does.
    if (c < 0 || !isNumberCharacter(c)) break;
    start = previous;
  }
  return parseDecimal(name.substr(size_t(start)), false);
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
  constexpr std::string_view prefix = "new_cache_";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // Without a further underscore find() returns npos and the whole rest is kept; "new_cache_11_x"
  // is cut to "11", giving layer 5.
  rest = rest.substr(0, rest.find('_'));
  const auto n = parseDecimal(rest, true);
  // The minimum is excluded because n - 1 would overflow.
  if (!n || *n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  // Odd and even numbering both map to layers from 0: 1 and 2 give 0, 11 and 12 give 5. Division
  // truncates toward zero, so 0 also gives 0.
  return (*n - 1) / 2;
}

}  // namespace aurelo
