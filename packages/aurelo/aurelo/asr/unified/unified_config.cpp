/*
 * Builds the context suffix of a geometry and converts encoder precisions to and from their text,
 * with rawValue as the single source of the names.
 */
#include "aurelo/asr/unified/unified_config.h"

#include <array>

namespace aurelo {

std::string UnifiedConfig::contextSuffix() const {
  return std::to_string(leftFrames_) + "_" + std::to_string(chunkFrames_) + "_" +
         std::to_string(rightFrames_);
}

std::string_view rawValue(UnifiedEncoderPrecision precision) {
  switch (precision) {
    case UnifiedEncoderPrecision::int8:
      return "int8";
    case UnifiedEncoderPrecision::fp16:
      return "fp16";
  }
  // Reached only by a value outside the enumeration, which is then reported as int8.
  return "int8";
}

std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecision(std::string_view raw) {
  for (UnifiedEncoderPrecision precision : allUnifiedEncoderPrecisions()) {
    if (rawValue(precision) == raw) return precision;
  }
  return std::nullopt;
}

std::span<const UnifiedEncoderPrecision> allUnifiedEncoderPrecisions() {
  // Static, because the returned span only points at the array and must outlive the call.
  static constexpr std::array kAll{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
  return kAll;
}

}  // namespace aurelo
