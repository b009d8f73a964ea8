#pragma once
// The choices of the Supertonic-3 synthesiser: the ten shipped voices, the
// vector-estimator quantizations and the vector-estimator model variants.
// Immutable values.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace aurelo {

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

inline constexpr std::array<Supertonic3Voice, 10> kAllSupertonic3Voices = {
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice kDefaultSupertonic3Voice = Supertonic3Voice::m1;

std::string_view rawValue(Supertonic3Voice voice);
// Exact, case-sensitive: "F1" … "M5".
std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view raw);
// Upper-cases first, so "m3" and "M3" both name m3.
std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name);
// "voice_styles/<raw value>.json", relative to the repository folder.
std::string fileName(Supertonic3Voice voice);

enum class Supertonic3Quantization { int8, int6, int4 };

inline constexpr std::array<Supertonic3Quantization, 3> kAllSupertonic3Quantizations = {
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};

std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw);

// Which vector-estimator model runs: one dynamic-length model in a
// quantization, three fixed-length Neural Engine buckets (128, 256, 512
// frames) in a quantization, or the base fp16 dynamic model.
class Supertonic3VectorEstimator {
 public:
  enum class Kind { dynamic, aneBucketed, fp16Dynamic };

  static constexpr Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) {
    return {Kind::dynamic, quantization};
  }
  static constexpr Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) {
    return {Kind::aneBucketed, quantization};
  }
  static constexpr Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, std::nullopt}; }
  static constexpr Supertonic3VectorEstimator defaultEstimator() {
    return aneBucketed(Supertonic3Quantization::int4);
  }

  Kind kind() const { return kind_; }
  std::optional<Supertonic3Quantization> quantization() const { return quantization_; }

  // "dyn-<q>" or "ane-<q>"; absent for the base model only.
  std::optional<std::string> downloadVariant() const;

  friend bool operator==(const Supertonic3VectorEstimator&, const Supertonic3VectorEstimator&) = default;

 private:
  constexpr Supertonic3VectorEstimator(Kind kind, std::optional<Supertonic3Quantization> quantization)
      : kind_(kind), quantization_(quantization) {}

  Kind kind_;
  std::optional<Supertonic3Quantization> quantization_;
};

}  // namespace aurelo
