#pragma once
// The fixed numbers every Supertonic-3 piece shares: sample rate, latent
// geometry, voice-style tensor shapes, defaults, chunk limits and the
// languages the text encoder accepts.
//
// Immutable values; safe to share.

#include <array>
#include <string_view>

namespace aurelo {

struct Supertonic3Constants {
  static constexpr int sampleRate = 44100;
  static constexpr int baseChunkSize = 512;
  static constexpr int chunkCompressFactor = 6;
  static constexpr int latentDim = 24;
  static constexpr int ttlStyleTokens = 50;
  static constexpr int ttlStyleDim = 256;
  static constexpr int dpStyleTokens = 8;
  static constexpr int dpStyleDim = 16;
  static constexpr int textEmbDim = 256;
  static constexpr int textTFixed = 128;
  static constexpr int defaultTotalSteps = 8;
  static constexpr float defaultSpeed = 1.05f;
  static constexpr float defaultSilenceDuration = 0.05f;
  // The longest pause between chunks: far beyond any narration's, and at
  // 44.1 kHz about 10 MB a pause, where 20,000 s asked for 3.5 GB at once.
  static constexpr float maxSilenceDuration = 60.0f;
  static constexpr int maxChunkLengthLatin = 70;
  static constexpr int maxChunkLengthCJK = 57;

  static constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};
  static constexpr std::array<std::string_view, 32> availableLanguages = {
      "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
      "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};

  static bool isCJKLanguage(std::string_view code);
  static bool isAvailableLanguage(std::string_view code);
  // The chunk limit in characters for a language code.
  static int maxChunkLength(std::string_view code);
};

}  // namespace aurelo
