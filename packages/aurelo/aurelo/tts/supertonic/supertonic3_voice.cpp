/*
 * Converts voices, quantizations and estimator choices to and from the text used for them. The two
 * rawValue switches hold the spellings, and the lookups compare against them by walking the arrays
 * of all values, so parsing and printing cannot drift apart. A new enumerator needs both a switch
 * case and an entry in its array, or lookup will not find it.
 */
#include "aurelo/tts/supertonic/supertonic3_voice.h"

namespace aurelo {

// The returned view points at a string literal, so it stays valid for the whole program. The last
// return covers a value outside the enumerators.
std::string_view rawValue(Supertonic3Voice voice) {
  switch (voice) {
    case Supertonic3Voice::f1: return "F1";
    case Supertonic3Voice::f2: return "F2";
    case Supertonic3Voice::f3: return "F3";
    case Supertonic3Voice::f4: return "F4";
    case Supertonic3Voice::f5: return "F5";
    case Supertonic3Voice::m1: return "M1";
    case Supertonic3Voice::m2: return "M2";
    case Supertonic3Voice::m3: return "M3";
    case Supertonic3Voice::m4: return "M4";
    case Supertonic3Voice::m5: return "M5";
  }
  return "M1";
}

std::optional<Supertonic3Voice> supertonic3VoiceFromRawValue(std::string_view raw) {
  for (Supertonic3Voice voice : kAllSupertonic3Voices) {
    if (rawValue(voice) == raw) return voice;
  }
  return std::nullopt;
}

std::optional<Supertonic3Voice> supertonic3VoiceFromName(std::string_view name) {
  // The raw values are ASCII, so ASCII upper-casing decides every match.
  std::string upper(name);
  for (char& c : upper) {
    // Works on the byte range directly, so the locale has no influence: "m3" becomes "M3", while
    // digits and other bytes stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return supertonic3VoiceFromRawValue(upper);
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

std::string_view rawValue(Supertonic3Quantization quantization) {
  switch (quantization) {
    case Supertonic3Quantization::int8: return "int8";
    case Supertonic3Quantization::int6: return "int6";
    case Supertonic3Quantization::int4: return "int4";
  }
  return "int4";
}

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
  for (Supertonic3Quantization quantization : kAllSupertonic3Quantizations) {
    if (rawValue(quantization) == raw) return quantization;
  }
  return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
  switch (kind_) {
    // Dereferencing is valid here because the dynamic and aneBucketed factories both set a
    // quantization, and the constructor is private.
    case Kind::dynamic: return "dyn-" + std::string(rawValue(*quantization_));
    case Kind::aneBucketed: return "ane-" + std::string(rawValue(*quantization_));
    case Kind::fp16Dynamic: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace aurelo
