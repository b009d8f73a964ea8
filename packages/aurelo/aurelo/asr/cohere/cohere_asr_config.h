#pragma once
// The fixed numbers of the Cohere encoder-decoder recogniser: audio limits
// of one encoder pass and of long-audio windows, the model dimensions the
// decoder's key/value cache is built from, the log-mel front end, the
// tokenizer's special ids and the languages the model can be prompted with.
//
// Immutable values; safe to share.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace aurelo {

namespace CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35;
inline constexpr int maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5;
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;
inline constexpr int numMelBins = 128;

namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0;
inline constexpr float fMax = 8000;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int startOfContext = 7;
inline constexpr int emoUndefined = 16;
inline constexpr int pnc = 5;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

// A language the decoder can be prompted with; equality is by case.
enum class Language {
  english,
  french,
  german,
  spanish,
  italian,
  portuguese,
  dutch,
  polish,
  greek,
  arabic,
  japanese,
  chinese,
  vietnamese,
  korean,
};

inline constexpr std::array<Language, 14> allCases = {
    Language::english,    Language::french,     Language::german,   Language::spanish,
    Language::italian,    Language::portuguese, Language::dutch,    Language::polish,
    Language::greek,      Language::arabic,     Language::japanese, Language::chinese,
    Language::vietnamese, Language::korean,
};

// The language whose raw value equals `rawValue` exactly, if any.
std::optional<Language> languageFromRawValue(std::string_view rawValue);
std::string_view rawValue(Language language);
std::string_view englishName(Language language);
int tokenId(Language language);
// The decoder prompt: context markers, the language token twice, then the
// punctuation, normalisation, timestamp and diarisation switches.
std::array<int, 10> promptSequence(Language language);

}  // namespace CohereAsrConfig

}  // namespace aurelo

// A language hashes by its raw value.
template <>
struct std::hash<aurelo::CohereAsrConfig::Language> {
  size_t operator()(aurelo::CohereAsrConfig::Language language) const noexcept {
    return std::hash<std::string_view>()(aurelo::CohereAsrConfig::rawValue(language));
  }
};
