/*
 * Keeps a table of Sortformer presets and serves them as shared constant objects. The first lookup
 * builds the seven full configurations from the rows, and later lookups return references into
 * that same array. Lookup is by position, with the enumerator's value as the index, so the table
 * and the enumeration must stay in one order.
 */
#include "aurelo/download/family_configs.h"

#include <array>

namespace aurelo {
namespace {

struct PresetRow {
  SortformerVariant variant;
  std::int64_t chunkLen;
  std::int64_t chunkRightContext;
  std::int64_t fifoLen;
};

// Presets differ only in chunk length, right context and FIFO length.
constexpr std::array<PresetRow, 7> kPresets{{
    {SortformerVariant::fastV2, 6, 7, 40},
    {SortformerVariant::fastV2_1, 6, 7, 40},
    {SortformerVariant::balancedV2, 6, 7, 188},
    {SortformerVariant::balancedV2_1, 6, 7, 188},
    {SortformerVariant::highContextV2, 340, 40, 40},
    {SortformerVariant::highContextV2_1, 340, 40, 40},
    {SortformerVariant::efficientV2_1, 25, 7, 40},
}};

// The local static is initialised once even when threads race for the first call, and it lives
// until the program ends, so callers may keep the references they get.
const std::array<SortformerConfig, 7>& presets() {
  static const std::array<SortformerConfig, 7> all = [] {
    std::array<SortformerConfig, 7> built{};
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
      const PresetRow& row = kPresets[i];
      built[i] = SortformerConfig{.modelVariant = row.variant,
                                  .precision = SortformerModelPrecision::fp16,
                                  .subsamplingFactor = 8,
                                  .chunkLen = row.chunkLen,
                                  .chunkLeftContext = 1,
                                  .chunkRightContext = row.chunkRightContext,
                                  .fifoLen = row.fifoLen,
                                  .spkcacheLen = 188};
    }
    return built;
  }();
  return all;
}

}  // namespace

// `variant` must be a declared enumerator, since its number is used directly as the index:
// highContextV2 is 4 and yields row 4, with chunkLen 340. A new enumerator needs a row at the same
// position and larger array sizes.
const SortformerConfig& SortformerConfig::preset(SortformerVariant variant) {
  return presets()[static_cast<std::size_t>(variant)];
}

const SortformerConfig& SortformerConfig::fastV2() { return preset(SortformerVariant::fastV2); }
const SortformerConfig& SortformerConfig::fastV2_1() { return preset(SortformerVariant::fastV2_1); }
const SortformerConfig& SortformerConfig::balancedV2() {
  return preset(SortformerVariant::balancedV2);
}
const SortformerConfig& SortformerConfig::balancedV2_1() {
  return preset(SortformerVariant::balancedV2_1);
}
const SortformerConfig& SortformerConfig::highContextV2() {
  return preset(SortformerVariant::highContextV2);
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
  return preset(SortformerVariant::highContextV2_1);
}
const SortformerConfig& SortformerConfig::efficientV2_1() {
  return preset(SortformerVariant::efficientV2_1);
}

}  // namespace aurelo
