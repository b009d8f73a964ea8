/*
 * Maps language packs and model placements to their raw strings and back, and derives a pack's
 * folder and layer count. The two parsers compare their input with rawValue() of one candidate
 * after another, so a spelling is written once and both directions agree. The views rawValue()
 * returns point at string literals and stay valid for the whole run.
 */
#include "aurelo/tts/pocket/pocket_tts_constants.h"

namespace aurelo {

std::string_view rawValue(PocketTtsLanguage language) {
  switch (language) {
    case PocketTtsLanguage::english: return "english";
    case PocketTtsLanguage::french24L: return "french_24l";
    case PocketTtsLanguage::german: return "german";
    case PocketTtsLanguage::german24L: return "german_24l";
    case PocketTtsLanguage::italian: return "italian";
    case PocketTtsLanguage::italian24L: return "italian_24l";
    case PocketTtsLanguage::portuguese: return "portuguese";
    case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
    case PocketTtsLanguage::spanish: return "spanish";
    case PocketTtsLanguage::spanish24L: return "spanish_24l";
  }
  // Reached when the argument holds a value that is none of the enumerators, for instance after a
  // cast from an integer.
  return "english";
}

std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view raw) {
  for (PocketTtsLanguage language : kAllPocketTtsLanguages) {
    if (rawValue(language) == raw) return language;
  }
  return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + std::string(rawValue(language)); }

int transformerLayers(PocketTtsLanguage language) {
  switch (language) {
    case PocketTtsLanguage::french24L:
    case PocketTtsLanguage::german24L:
    case PocketTtsLanguage::italian24L:
    case PocketTtsLanguage::portuguese24L:
    case PocketTtsLanguage::spanish24L: return 24;
    // A newly added pack falls in here and gets 6 unless it is listed above.
    default: return 6;
  }
}

std::string_view rawValue(PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
  }
  return "gpu";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view raw) {
  // A new placement must be added to this list too, or its raw string will not parse.
  for (PocketTtsModelPlacement placement :
       {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
    if (rawValue(placement) == raw) return placement;
  }
  return std::nullopt;
}

}  // namespace aurelo
