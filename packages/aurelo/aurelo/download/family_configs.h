#pragma once
// The few configuration types of other engine families that the model file
// names read: the Sortformer configuration and its presets, and the
// precision and placement choices of the Parakeet Unified and Pocket models.
// Only the fields the file names need are here; each family owns the rest.
//
// Immutable values; safe to share.

#include <cstdint>
#include <optional>

namespace aurelo {

enum class UnifiedEncoderPrecision { int8, fp16 };  // raw values "int8", "fp16"

enum class PocketTtsPrecision { fp16, int8 };

enum class PocketTtsModelPlacement { gpu, ane, aneState };  // "gpu", "ane", "ane-state"

enum class SortformerModelPrecision { fp16, palettized };  // "fp16", "palettized"

enum class SortformerVariant {
  fastV2,
  fastV2_1,
  balancedV2,
  balancedV2_1,
  highContextV2,
  highContextV2_1,
  efficientV2_1,
};

struct SortformerConfig {
  std::optional<SortformerVariant> modelVariant;
  SortformerModelPrecision precision = SortformerModelPrecision::fp16;
  std::int64_t subsamplingFactor = 8;
  std::int64_t chunkLen = 6;
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 7;
  std::int64_t fifoLen = 40;
  std::int64_t spkcacheLen = 188;

  static const SortformerConfig& fastV2();
  static const SortformerConfig& fastV2_1();
  static const SortformerConfig& balancedV2();
  static const SortformerConfig& balancedV2_1();
  static const SortformerConfig& highContextV2();
  static const SortformerConfig& highContextV2_1();
  static const SortformerConfig& efficientV2_1();

  // The preset named like `variant`.
  static const SortformerConfig& preset(SortformerVariant variant);
};

}  // namespace aurelo
