#pragma once
// The vocabulary every PocketTTS piece shares: the model family's fixed
// numbers, the language packs and the raw values of the precision and
// placement choices (the enumerations themselves live with the model names).
//
// Immutable values; safe to share.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "aurelo/download/family_configs.h"

namespace aurelo {

struct PocketTtsConstants {
  static constexpr int audioSampleRate = 24000;
  static constexpr int samplesPerFrame = 1920;
  static constexpr int latentDim = 32;
  static constexpr int transformerDim = 1024;
  static constexpr int vocabSize = 4001;
  static constexpr int embeddingDim = 1024;
  static constexpr int numLsdSteps = 8;
  static constexpr int condPrefillMaxTokens = 256;
  static constexpr float temperature = 0.7f;
  static constexpr float eosThreshold = -4.0f;
  static constexpr int shortTextPadFrames = 3;
  static constexpr int longTextExtraFrames = 1;
  static constexpr int extraFramesAfterDetection = 2;
  static constexpr int shortTextWordThreshold = 5;
  static constexpr int maxTokensPerChunk = 50;
  static constexpr int kvCacheMaxLen = 512;
  static constexpr std::string_view defaultVoice = "alba";
  static constexpr int voicePromptLength = 125;
  static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

// A language pack; equality and hashing go by the raw value, which the
// enumeration order mirrors one to one.
enum class PocketTtsLanguage {
  english,
  french24L,
  german,
  german24L,
  italian,
  italian24L,
  portuguese,
  portuguese24L,
  spanish,
  spanish24L,
};

inline constexpr std::array<PocketTtsLanguage, 10> kAllPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L,
};

std::string_view rawValue(PocketTtsLanguage language);
// Exact, case-sensitive match of the ten raw values.
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view rawValue);
// "v2.1/" + the raw value: the pack's folder inside the model repository.
std::string repoSubdirectory(PocketTtsLanguage language);
// 24 for the "_24l" packs, 6 for the others.
int transformerLayers(PocketTtsLanguage language);

std::string_view rawValue(PocketTtsModelPlacement placement);
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view rawValue);

}  // namespace aurelo
